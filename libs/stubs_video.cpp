// The stub libraries of video work: the DivX decoder, post-processing, export and upload.
#include <cstdio>
#include <cstring>

#include "libs/hle_args.h"
#include "libs/stub_libs.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"

namespace {

// A decoder's handle is its index in g_decoders. The size given at opening is kept only to be
// reported with each picture.
struct Decoder {
    bool in_use;
    uint32_t width, height;
};
Decoder g_decoders[STUB_DIVX_DECODERS];
// True marks an instance in use; its index is the handle.
bool g_vposts[STUB_VPOST_INSTANCES];
StubLibrary g_export{"cellVideoExport", STUB_VIDEO_EXPORT};
StubLibrary g_upload{"cellVideoUpload", STUB_VIDEO_UPLOAD};
constexpr uint32_t kPictureInfoWords = 8;

Decoder* decoder_of(uint64_t r) {
    uint32_t id = hle_u32(r);
    return id < STUB_DIVX_DECODERS && g_decoders[id].in_use ? &g_decoders[id] : nullptr;
}
// Returns the flag's address, not its value, so that cellVpostEnd can clear it through the
// pointer. Null means out of range or not in use.
bool* vpost_of(uint64_t r) {
    uint32_t id = hle_u32(r);
    return id < STUB_VPOST_INSTANCES && g_vposts[id] ? &g_vposts[id] : nullptr;
}

} // namespace

uint64_t cellVdecDivxOpen(HLE_ARGS) {
    std::printf("[cellVdecDivx] Open()\n");
    uint32_t attributes = hle_u32(r3), out = hle_u32(r4);
    // Attributes may be left out; if given, 12 bytes must be readable, though only the words at 4
    // and 8 are used.
    if (!hle_record_ok(out, 4) || (attributes && !hle_record_ok(attributes, 12))) return STUB_DIVX_BAD;
    for (uint32_t id = 0; id < STUB_DIVX_DECODERS; id++) {
        Decoder& d = g_decoders[id];
        if (d.in_use) continue;
        // Without attributes the size is 1920 by 1080.
        d = {true, attributes ? vm_read32(attributes + 4) : STUB_DIVX_WIDTH,
             attributes ? vm_read32(attributes + 8) : STUB_DIVX_HEIGHT};
        hle_store_be32(out, id);
        return 0;
    }
    return STUB_DIVX_FULL;
}

uint64_t cellVdecDivxDecode(HLE_ARGS) {
    // Nothing is decoded: the picture is filled with zeros and the info describes the size from
    // opening. The input registers r4 and r5 are not read.
    Decoder* d = decoder_of(r3);
    if (!d) return STUB_DIVX_BAD;
    uint32_t picture = hle_u32(r6), bytes = hle_u32(r7), info = hle_u32(r8);
    // The picture's span in 64 bits, inside the 4 GB space.
    if ((picture && bytes && !hle_record_ok(picture, bytes)) ||
        (info && !hle_record_ok(info, 4 * kPictureInfoWords)))
        return STUB_DIVX_BAD;
    if (picture && bytes) std::memset(vm_base + picture, 0, bytes);
    if (info) {
        // The six words not listed are zero, as C++ fills the rest of an array initialised this
        // way.
        const uint32_t words[kPictureInfoWords] = {d->width, d->height};
        for (uint32_t i = 0; i < kPictureInfoWords; i++)
            hle_store_be32(info + 4 * i, words[i]);
    }
    return 0;
}

uint64_t cellVdecDivxReset(HLE_ARGS) {
    // There is no decoding state to reset, so only the handle is checked.
    return decoder_of(r3) ? 0 : STUB_DIVX_BAD;
}

uint64_t cellVdecDivxClose(HLE_ARGS) {
    std::printf("[cellVdecDivx] Close(%u)\n", hle_u32(r3));
    Decoder* d = decoder_of(r3);
    if (!d) return STUB_DIVX_BAD;
    // The slot can be reused at once; the next opening overwrites its size.
    d->in_use = false;
    return 0;
}

uint64_t cellVpostQuery(HLE_ARGS) {
    uint32_t out = hle_u32(r4);
    if (!hle_record_ok(out, 4)) return STUB_VPOST_NULL;
    // The same 1 MiB whatever the guest asks about, with no instance needed.
    hle_store_be32(out, STUB_REQUIRED_MEMORY);
    return 0;
}

uint64_t cellVpostInit(HLE_ARGS) {
    std::printf("[cellVpost] Init()\n");
    uint32_t out = hle_u32(r5);
    // r3 must not be 0, but what it points to is not read.
    if (!hle_u32(r3) || !hle_record_ok(out, 4)) return STUB_VPOST_NULL;
    for (uint32_t id = 0; id < STUB_VPOST_INSTANCES; id++) {
        if (g_vposts[id]) continue;
        g_vposts[id] = true;
        // The first handle is 0, so 0 must not be taken to mean no instance.
        hle_store_be32(out, id);
        return 0;
    }
    return STUB_VPOST_FULL;
}

uint64_t cellVpostEnd(HLE_ARGS) {
    std::printf("[cellVpost] End(%u)\n", hle_u32(r3));
    bool* v = vpost_of(r3);
    if (!v) return STUB_VPOST_BAD;
    *v = false;
    return 0;
}

uint64_t cellVpostExec(HLE_ARGS) {
    if (!vpost_of(r3)) return STUB_VPOST_BAD;
    // Nothing is processed; a live handle and addresses other than 0 in r5 and r7 are enough for
    // success.
    return hle_u32(r5) && hle_u32(r7) ? 0 : STUB_VPOST_NULL;
}

uint64_t cellVideoExportInit(HLE_ARGS) {
    return stub_init(g_export, "Init()");
}
uint64_t cellVideoExportEnd(HLE_ARGS) {
    return stub_end(g_export, "End()");
}
uint64_t cellVideoExportStart(HLE_ARGS) {
    std::printf("[cellVideoExport] Start() - not supported\n");
    if (uint32_t e = stub_needs_init(g_export)) return e;
    // The callback runs inside this call, before Start returns, and gets the same code as the
    // caller, with r5 as its second argument. Callback 0 is skipped, and before Init no callback
    // is made.
    if (uint32_t callback = hle_u32(r4)) guest_call(callback, STUB_EXPORT_UNSUPPORTED, r5, 0, 0, 0, 0, 0, 0);
    return STUB_EXPORT_UNSUPPORTED;
}
uint64_t cellVideoExportAbort(HLE_ARGS) {
    return stub_needs_init(g_export);
}
uint64_t cellVideoExportGetProgress(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_export)) return e;
    // Progress stays at 0, since no export ever starts.
    return stub_store(g_export, hle_u32(r3), 0);
}

uint64_t cellVideoUploadInit(HLE_ARGS) {
    return stub_init(g_upload, "Init()");
}
uint64_t cellVideoUploadTerm(HLE_ARGS) {
    return stub_end(g_upload, "Term()");
}
uint64_t cellVideoUploadStart(HLE_ARGS) {
    std::printf("[cellVideoUpload] Start() - not supported\n");
    // Both outcomes are errors, so a successful init check cannot be returned as it is.
    return g_upload.initialised ? STUB_UPLOAD_UNSUPPORTED : STUB_VIDEO_UPLOAD.not_init;
}
uint64_t cellVideoUploadCancel(HLE_ARGS) {
    return stub_needs_init(g_upload);
}
uint64_t cellVideoUploadGetStatus(HLE_ARGS) {
    if (uint32_t e = stub_needs_init(g_upload)) return e;
    // Status 0 is stored for the same reason as the export progress.
    return stub_store(g_upload, hle_u32(r3), 0);
}
