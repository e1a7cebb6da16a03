#pragma once
// The MFC's diagnostic switches and logs. Each switch is read once, on first use; the hooks below
// are where the command, transfer, lock-line and GET paths hand them their facts.
#include <atomic>
#include <cstdint>

#include "spu/context.h"

struct MfcEngine;

// 1 when a switch with a row on the command, transfer or tag path is on, 0 when none is, -1 until
// the switches are read (the watched path reads them).
extern std::atomic<int8_t> mfc_diag_rows_on;
// Images whose commands carry rows of their own whatever the switches say: the batch log and the
// mark of a large GET.
constexpr int32_t MFC_DIAG_IMAGE_BATCH = 2, MFC_DIAG_IMAGE_BIG_GET = 22;
// Whether the command and transfer paths must run their diagnostic hooks for `ctx`; when not,
// every hook would be silent and the plain path skips them all.
inline bool mfc_diag_watching(const SpuContext* ctx) {
    return mfc_diag_rows_on.load(std::memory_order_relaxed) != 0 || ctx->kernel_call_flag != 0 ||
           ctx->image_id == MFC_DIAG_IMAGE_BATCH || ctx->image_id == MFC_DIAG_IMAGE_BIG_GET;
}

// Before a command runs. May halt the SPU (SPU_DMA_REPEAT_LIMIT), which under the driver does not
// return.
void mfc_diag_command(SpuContext* ctx, uint32_t opcode);
// After a command's transfer, with its result.
void mfc_diag_command_done(const SpuContext* ctx, uint32_t opcode, int result);
void mfc_diag_list_issue(const SpuContext* ctx, uint32_t opcode, uint32_t dest_lsa, uint32_t list_lsa,
                         uint32_t list_size, uint32_t tag);
void mfc_diag_list_stall(const SpuContext* ctx, uint32_t tag, uint32_t elem_lsa, uint32_t left, uint32_t dest_lsa);
void mfc_diag_list_resume(const SpuContext* ctx, uint32_t tag);
void mfc_diag_stall_ack_unparked(const SpuContext* ctx, uint32_t tag);
void mfc_diag_tag_update(const SpuContext* ctx, uint32_t update, uint32_t completed);

// A transfer, before validation (logs only).
void mfc_diag_transfer(SpuContext* ctx, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t opcode);
// SPU_DMA_LAX: validation is skipped.
bool mfc_diag_lax();
void mfc_diag_rejected(const SpuContext* ctx, uint32_t opcode, uint32_t lsa, uint32_t ea, uint32_t size);
void mfc_diag_skipped(const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea, uint32_t size);
// ZNB_SKIP_NULL_DMA: true when the GET was answered with zeros instead.
bool mfc_diag_null_get(const SpuContext* ctx, uint8_t* dst, uint32_t ea, uint32_t size);
void mfc_diag_get_done(SpuContext* ctx, uint32_t ls_off, uint32_t ea, uint32_t size, uint32_t opcode);
void mfc_diag_put_done(SpuContext* ctx, uint32_t ls_off, uint32_t ea, uint32_t size, uint32_t opcode);
void mfc_diag_list_element(const SpuContext* ctx, uint32_t opcode, uint32_t ls_off, uint32_t ea, uint32_t size);

// Lock-line commands: before the command, after a GETLLAR and after a PUTLLC.
void mfc_diag_atomic(const SpuContext* ctx, uint32_t opcode, uint32_t line, uint32_t ls_off);
void mfc_diag_getllar_done(const SpuContext* ctx, uint32_t line, uint32_t ls_off);
enum MfcPutllcOutcome { MFC_PUTLLC_STORED, MFC_PUTLLC_NO_RESERVATION, MFC_PUTLLC_OTHER_LINE, MFC_PUTLLC_LINE_CHANGED };
void mfc_diag_putllc(const SpuContext* ctx, uint32_t line, uint32_t ls_off, MfcPutllcOutcome outcome);

// GET post-processing switches (SPU_GET_RANGE, SPU_DUMP_OVL).
void mfc_diag_get_post(const SpuContext* ctx, uint32_t ea, uint32_t ls_off, uint32_t size);
// SPU_DMATRACE_ALL: the bytes a small GET of image 22 delivered.
void mfc_diag_img22_data(const SpuContext* ctx, uint32_t ls_off, uint64_t ea, uint32_t size);

// Set once a context of image 22 made a GET of more than 256 bytes; read by the task runner.
extern uint32_t spu_img22_big_get_seen;
