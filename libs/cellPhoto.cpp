// cellPhotoExport and cellPhotoImport: an initialised flag each; nothing is exported or imported.
#include <atomic>
#include <cstdio>

#include "libs/hle_args.h"
#include "libs/media_stubs.h"
#include "src/core/calls/guest_call.h"
#include "src/core/hle/hle_registry.h"

namespace {

// The two flags are independent: initialising export does not let an import start. They are atomic
// because no lock guards them.
std::atomic<bool> g_photo_export{false}, g_import{false};

// The exchange sets the flag and reads its old value in one step, so of two threads initialising
// at once exactly one gets 0 and the other the "already" code.
uint64_t photo_init(std::atomic<bool>& flag, const char* line, uint32_t already) {
    std::printf("%s\n", line);
    return flag.exchange(true) ? already : 0;
}
// Ending succeeds even when nothing was initialised, and may be repeated.
uint64_t end(std::atomic<bool>& flag, const char* line) {
    std::printf("%s\n", line);
    flag = false;
    return 0;
}

} // namespace

void media_stubs_photo_reset() {
    g_photo_export = g_import = false;
}

uint64_t cellPhotoExportInit(HLE_ARGS) {
    return photo_init(g_photo_export, "[cellPhotoExport] Init()", PHOTO_EXPORT_ALREADY);
}
uint64_t cellPhotoExportEnd(HLE_ARGS) {
    return end(g_photo_export, "[cellPhotoExport] End()");
}
// (source folder, source file, parameters, finish callback, user data)
uint64_t cellPhotoExportStart(HLE_ARGS) {
    std::printf("[cellPhotoExport] Start() - not supported\n");
    // Without Init the callback is not called at all; the error is only returned.
    if (!g_photo_export) return PHOTO_EXPORT_NOT_INIT;
    // The callback receives the error first and the user data second; a callback address of 0 is
    // skipped.
    if (const uint32_t cb = hle_u32(r6))
        guest_call(cb, PHOTO_EXPORT_UNSUPPORTED, hle_u32(r7), 0, 0, 0, 0, 0, 0);
    return PHOTO_EXPORT_UNSUPPORTED;
}
uint64_t cellPhotoImportInit(HLE_ARGS) {
    return photo_init(g_import, "[cellPhotoImport] Init()", PHOTO_IMPORT_ALREADY);
}
uint64_t cellPhotoImportEnd(HLE_ARGS) {
    return end(g_import, "[cellPhotoImport] End()");
}
// (finish callback, user data)
uint64_t cellPhotoImportStart(HLE_ARGS) {
    std::printf("[cellPhotoImport] Start() - not supported\n");
    if (!g_import) return PHOTO_IMPORT_NOT_INIT;
    // Here the user data is the third argument, after a 0, unlike in the export callback.
    if (const uint32_t cb = hle_u32(r3))
        guest_call(cb, PHOTO_IMPORT_UNSUPPORTED, 0, hle_u32(r4), 0, 0, 0, 0, 0);
    return PHOTO_IMPORT_UNSUPPORTED;
}
