#pragma once
// sceNpScore: score boards on the NP server. Each request runs in a transaction; the synchronous
// calls and WaitAsync pump the NP client until the reply came or the wait ran out.
#include "src/core/calls/ppu_context.h"
#include "src/core/hle/hle_registry.h"

constexpr uint32_t NPSC_E_ALREADY_INIT = 0x8002A101;
constexpr uint32_t NPSC_E_NOT_INIT = 0x8002A102;
constexpr uint32_t NPSC_E_NP_NOT_INIT = 0x8002AA01;
constexpr uint32_t NPSC_E_NO_SLOT = 0x8002AA04;
constexpr uint32_t NPSC_E_BAD_ID = 0x8002A106;
constexpr uint32_t NPSC_E_ABORTED = 0x8002A10A;
constexpr uint32_t NPSC_E_NO_REPLY = 0x8002A1A1;
constexpr uint32_t NPSC_RANK_BYTES = 128;
constexpr uint32_t NPSC_RANK_BY_ID_BYTES = 136;
constexpr uint32_t NPSC_COMMENT_BYTES = 64;

// The wait loop's rounds and the sleep between them (1000 and 10 ms): tests lower them.
void npsc_set_wait(uint32_t rounds, uint32_t sleep_ms);
void npsc_reset();

uint64_t sceNpScoreInit(HLE_ARGS);
uint64_t sceNpScoreTerm(HLE_ARGS);
uint64_t sceNpScoreCreateTitleCtx(HLE_ARGS);
uint64_t sceNpScoreDestroyTitleCtx(HLE_ARGS);
uint64_t sceNpScoreCreateTransactionCtx(HLE_ARGS);
uint64_t sceNpScoreDestroyTransactionCtx(HLE_ARGS);
uint64_t sceNpScoreAbortTransaction(HLE_ARGS);
uint64_t sceNpScorePollAsync(HLE_ARGS);        // trans, result*
uint64_t sceNpScoreWaitAsync(HLE_ARGS);        // trans, result*
uint64_t sceNpScoreRecordScoreAsync(HLE_ARGS); // trans, board, score, comment, -, rank*
uint64_t sceNpScoreRecordScore(HLE_ARGS);
// Registered by the first title context, with the whole context (parameters past the eighth).
void sceNpScoreGetRankingByRangeAsync(PpuContext* ctx);
void sceNpScoreGetRankingByRange(PpuContext* ctx);
void sceNpScoreGetRankingByNpIdAsync(PpuContext* ctx);
void sceNpScoreGetRankingByNpId(PpuContext* ctx);
