// cellMusicDecode, cellMusicDecode2 and cellMusicExport: an initialised flag each; nothing is ever
// decoded or exported.
#include <atomic>
#include <cstdio>

#include "libs/hle_args.h"
#include "libs/media_stubs.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/hle_store.h"

namespace {

// Independent of one another: starting or finishing one library leaves the other two as they were.
std::atomic<bool> g_decode{false}, g_decode2{false}, g_export{false};

// The exchange sets the flag and returns its old value in one step, so of two simultaneous calls
// just one gets 0 and the other gets `already`. A repeated init leaves the library initialised.
uint64_t init(std::atomic<bool>& flag, const char* line, uint32_t already) {
    std::printf("%s\n", line);
    return flag.exchange(true) ? already : 0;
}
// Succeeds even if the library was never initialised.
uint64_t finish(std::atomic<bool>& flag, const char* line) {
    std::printf("%s\n", line);
    flag = false;
    return 0;
}
// The caller's own arguments are not looked at; the flag alone picks which of the two errors is
// returned.
uint64_t no_data(const std::atomic<bool>& flag, uint32_t not_init, uint32_t none) {
    return flag ? none : not_init;
}
// The flag is tested before the address, so an uninitialised library reports that even for a bad
// pointer. On success the word stored is 0.
uint64_t status(const std::atomic<bool>& flag, uint32_t addr, uint32_t not_init, uint32_t null) {
    if (!flag) return not_init;
    if (!hle_record_ok(addr, 4)) return null;
    hle_store_be32(addr, 0);
    return 0;
}
// Always ends in an error. Once initialised, it stores 0 at the position address so the game does
// not read a stale value there; an unusable address is skipped and the result stays the same.
uint64_t read(const std::atomic<bool>& flag, uint32_t position, uint32_t not_init, uint32_t none) {
    if (!flag) return not_init;
    if (hle_record_ok(position, 4)) hle_store_be32(position, 0);
    return none;
}

} // namespace

// Returns the three libraries to their state at program start, without the log lines of the finish
// calls.
void media_stubs_music_reset() {
    g_decode = g_decode2 = g_export = false;
}

uint64_t cellMusicDecodeInit(HLE_ARGS) {
    return init(g_decode, "[cellMusicDecode] Init()", MUSIC_DECODE_ALREADY);
}
uint64_t cellMusicDecodeFinish(HLE_ARGS) {
    return finish(g_decode, "[cellMusicDecode] Finish()");
}
uint64_t cellMusicDecodeSetDecodeCommand(HLE_ARGS) {
    return no_data(g_decode, MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NO_DATA);
}
uint64_t cellMusicDecodeGetSelectionContext(HLE_ARGS) {
    return no_data(g_decode, MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NO_DATA);
}
uint64_t cellMusicDecodeSetSelectionContext(HLE_ARGS) {
    return no_data(g_decode, MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NO_DATA);
}
uint64_t cellMusicDecodeGetDecodeStatus(HLE_ARGS) {
    return status(g_decode, hle_u32(r3), MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NULL);
}
uint64_t cellMusicDecodeRead(HLE_ARGS) {
    // The position pointer is the second guest argument, r4; the others are ignored.
    return read(g_decode, hle_u32(r4), MUSIC_DECODE_NOT_INIT, MUSIC_DECODE_NO_DATA);
}
uint64_t cellMusicDecode2Init(HLE_ARGS) {
    return init(g_decode2, "[cellMusicDecode2] Init()", MUSIC_DECODE2_ALREADY);
}
uint64_t cellMusicDecode2Finalize(HLE_ARGS) {
    return finish(g_decode2, "[cellMusicDecode2] Finalize()");
}
uint64_t cellMusicDecode2SetDecodeCommand(HLE_ARGS) {
    return no_data(g_decode2, MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA);
}
uint64_t cellMusicDecode2GetSelectionContext(HLE_ARGS) {
    return no_data(g_decode2, MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA);
}
uint64_t cellMusicDecode2SetSelectionContext(HLE_ARGS) {
    return no_data(g_decode2, MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA);
}
uint64_t cellMusicDecode2GetDecodeStatus(HLE_ARGS) {
    return status(g_decode2, hle_u32(r3), MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NULL);
}
uint64_t cellMusicDecode2Read(HLE_ARGS) {
    return read(g_decode2, hle_u32(r4), MUSIC_DECODE2_NOT_INIT, MUSIC_DECODE2_NO_DATA);
}
uint64_t cellMusicDecode2GetInfo(HLE_ARGS) {
    if (!g_decode2) return MUSIC_DECODE2_NOT_INIT;
    // Nothing is written to the record; a null pointer only changes which error comes back.
    return hle_u32(r3) ? MUSIC_DECODE2_NO_DATA : MUSIC_DECODE2_NULL;
}
uint64_t cellMusicExportInit(HLE_ARGS) {
    return init(g_export, "[cellMusicExport] Init()", MUSIC_EXPORT_ALREADY);
}
uint64_t cellMusicExportEnd(HLE_ARGS) {
    return finish(g_export, "[cellMusicExport] End()");
}
// (source folder, source file, parameters, finish callback, user data)
uint64_t cellMusicExportStart(HLE_ARGS) {
    std::printf("[cellMusicExport] Start() - not supported\n");
    if (!g_export) return MUSIC_EXPORT_NOT_INIT;
    // The callback gets the unsupported code and the game's user data, so a game that waits for it
    // learns of the failure as well as one that checks the return value. Before Init it is not
    // called.
    if (const uint32_t cb = hle_u32(r6))
        guest_call(cb, MUSIC_EXPORT_UNSUPPORTED, hle_u32(r7), 0, 0, 0, 0, 0, 0);
    return MUSIC_EXPORT_UNSUPPORTED;
}
uint64_t cellMusicExportGetProgress(HLE_ARGS) {
    // Progress reads as 0 after Init, as no export ever advances it.
    return status(g_export, hle_u32(r3), MUSIC_EXPORT_NOT_INIT, MUSIC_EXPORT_NULL);
}
