/*
 * Pins down the answers of libraries that are only stubbed: overlays, USB, DivX, voice, browser,
 * printing, video export and others. Each case calls the handlers through call(), passes guest
 * addresses from test_scratch() and reads results back from guest memory. The stubs keep a little
 * state, such as an initialised flag, ids and small tables, which outlives a case. A case that
 * initialises a library therefore ends it again, and the checks for a missing initialisation
 * depend on that.
 */
#include <cstring>
#include <vector>

#include "kernel/kernel_test_support.h"
#include "libs/hle_call.h"
#include "libs/stub_libs.h"

// These declarations stay outside the unnamed namespace, because inside it they would name new
// functions local to this file and the link would fail. Their parameter list has to match the
// definitions, since C++ makes it part of the linked name.
uint64_t cellOvisInit(HLE_ARGS);
uint64_t cellOvisTerm(HLE_ARGS);
uint64_t cellOvisCreateOverlay(HLE_ARGS);
uint64_t cellOvisGetOverlayTableSize(HLE_ARGS);
uint64_t cellUsbdInit(HLE_ARGS);
uint64_t cellUsbdEnd(HLE_ARGS);
uint64_t cellUsbdRegisterLdd(HLE_ARGS);
uint64_t cellUsbdUnregisterLdd(HLE_ARGS);
uint64_t cellUsbdOpenPipe(HLE_ARGS);
uint64_t cellUsbdBulkTransfer(HLE_ARGS);
uint64_t cellVdecDivxOpen(HLE_ARGS);
uint64_t cellVdecDivxDecode(HLE_ARGS);
uint64_t cellVdecDivxClose(HLE_ARGS);
uint64_t cellVoiceInit(HLE_ARGS);
uint64_t cellVoiceEnd(HLE_ARGS);
uint64_t cellVoiceCreatePort(HLE_ARGS);
uint64_t cellVoiceGetPortInfo(HLE_ARGS);
uint64_t cellVoiceDeletePort(HLE_ARGS);
uint64_t cellVoiceSetVolume(HLE_ARGS);
uint64_t cellVoiceStart(HLE_ARGS);
uint64_t cellWebBrowserInitialize(HLE_ARGS);
uint64_t cellWebBrowserCreate(HLE_ARGS);
uint64_t cellPrintGetPrinterCount(HLE_ARGS);
uint64_t cellRemotePlayIsAvailable(HLE_ARGS);
uint64_t cellSubdisplayGetRequiredMemory(HLE_ARGS);
uint64_t cellSubdisplayGetTouchData(HLE_ARGS);
uint64_t cellVideoExportInit(HLE_ARGS);
uint64_t cellVideoExportEnd(HLE_ARGS);
uint64_t cellVideoExportStart(HLE_ARGS);
uint64_t cellVideoUploadStart(HLE_ARGS);
uint64_t cellVpostInit(HLE_ARGS);
uint64_t cellVpostEnd(HLE_ARGS);
uint64_t cellVpostExec(HLE_ARGS);
uint64_t cellVpostQuery(HLE_ARGS);
uint64_t cellScreenShotSetOverlayImage(HLE_ARGS);

namespace {

// Ids count up from 1 while the library is initialised, and ending it starts them over: 1, 2, then
// 1 again.
TEST(StubLibs, OvisInitTwiceThenAgainAfterTermRestartsTheIds) {
    test_guest_memory();
    uint32_t out = test_scratch(4);
    EXPECT_EQ(call(cellOvisCreateOverlay, 0, 0, out), STUB_OVIS.not_init);
    ASSERT_EQ(call(cellOvisInit), 0u);
    EXPECT_EQ(call(cellOvisInit), STUB_OVIS.already);
    EXPECT_EQ(call(cellOvisCreateOverlay, 0, 0, out), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    EXPECT_EQ(call(cellOvisCreateOverlay, 0, 0, out), 0u);
    EXPECT_EQ(be32_at(out), 2u);
    EXPECT_EQ(call(cellOvisGetOverlayTableSize, 0, 0), STUB_OVIS.null);
    EXPECT_EQ(call(cellOvisTerm), 0u);
    ASSERT_EQ(call(cellOvisInit), 0u);
    EXPECT_EQ(call(cellOvisCreateOverlay, 0, 0, out), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    // Leaves the library ended, so that the first check of this case also holds in a repeated run.
    EXPECT_EQ(call(cellOvisTerm), 0u);
}

TEST(StubLibs, UsbdKeepsEightDriversInOrder) {
    test_guest_memory();
    ASSERT_EQ(call(cellUsbdInit), 0u);
    std::vector<uint32_t> records;
    // Fills the driver table to its last entry; each driver has its own record address, which is
    // what unregistering goes by.
    for (uint32_t i = 0; i < STUB_USBD_DRIVERS; i++) {
        records.push_back(test_scratch(4));
        ASSERT_EQ(call(cellUsbdRegisterLdd, records.back()), 0u);
    }
    // With the table full, a valid address gets the same code as a null one.
    EXPECT_EQ(call(cellUsbdRegisterLdd, test_scratch(4)), STUB_USBD.null);
    // Removing the second driver closes the gap: the third moves to index 1, and the count falls
    // by one.
    EXPECT_EQ(call(cellUsbdUnregisterLdd, records[1]), 0u);
    uint32_t kept[STUB_USBD_DRIVERS];
    ASSERT_EQ(stub_usbd_drivers(kept, STUB_USBD_DRIVERS), STUB_USBD_DRIVERS - 1);
    EXPECT_EQ(kept[0], records[0]);
    EXPECT_EQ(kept[1], records[2]);
    // Opening a pipe appears to work and hands out a constant, while a transfer always ends in an
    // error.
    EXPECT_EQ(call(cellUsbdOpenPipe), STUB_USBD_PIPE_OPEN);
    EXPECT_EQ(call(cellUsbdBulkTransfer), STUB_USBD_PIPE);
    EXPECT_EQ(call(cellUsbdEnd), 0u);
    // This record was registered before the end call, but the missing initialisation is what gets
    // reported.
    EXPECT_EQ(call(cellUsbdRegisterLdd, records[0]), STUB_USBD.not_init);
}

TEST(StubLibs, DivxDecodersReportTheirSizeAndAreFour) {
    test_guest_memory();
    uint32_t out = test_scratch(4), info = test_scratch(32), picture = test_scratch(64);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < STUB_DIVX_DECODERS; i++) {
        ASSERT_EQ(call(cellVdecDivxOpen, 0, out), 0u);
        ids.push_back(be32_at(out));
    }
    // The decoder table is full now, and one more open must answer an error instead of reusing a
    // decoder that is in use.
    EXPECT_EQ(call(cellVdecDivxOpen, 0, out), STUB_DIVX_FULL);
    // The 0xEE filler shows which bytes the decode call writes. Zeroed memory could not tell a
    // cleared byte from an untouched one.
    std::memset(vm_base + info, 0xEE, 32);
    std::memset(vm_base + picture, 0xEE, 64);
    // The picture size given is 48, so bytes 0 to 47 are cleared and byte 48 keeps its filler.
    ASSERT_EQ(call(cellVdecDivxDecode, ids[0], 0, 0, picture, 48, info), 0u);
    // The six values left out are zero, so the remainder of the 32-byte info block has to be
    // cleared as well.
    const uint32_t want[8] = {STUB_DIVX_WIDTH, STUB_DIVX_HEIGHT};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(be32_at(info + 4 * i), want[i]) << i;
    EXPECT_EQ(vm_base[picture + 47], 0);
    EXPECT_EQ(vm_base[picture + 48], 0xEE);
    // 0xFFFFFF00 + 0x200 is 0x100000100, which does not fit a 32-bit guest address.
    EXPECT_EQ(call(cellVdecDivxDecode, ids[0], 0, 0, 0xFFFFFF00u, 0x200, 0), STUB_DIVX_BAD); // past 4 GB
    // A closed decoder frees its entry, and the next open gets the same id back, so ids still
    // names four open decoders for the loop below.
    EXPECT_EQ(call(cellVdecDivxClose, ids[1]), 0u);
    EXPECT_EQ(call(cellVdecDivxOpen, 0, out), 0u);
    EXPECT_EQ(be32_at(out), ids[1]);
    for (uint32_t id : ids)
        EXPECT_EQ(call(cellVdecDivxClose, id), 0u);
    EXPECT_EQ(call(cellVdecDivxClose, ids[0]), STUB_DIVX_BAD);
}

TEST(StubLibs, VoicePortsKeepTheirParameter) {
    test_guest_memory();
    uint32_t param = test_scratch(STUB_VOICE_PARAM_BYTES), id = test_scratch(4), info = test_scratch(64);
    // Starting at 1 gives the first bytes distinct non-zero values, so a copy that is shifted or
    // left out shows up.
    for (uint32_t i = 0; i < STUB_VOICE_PARAM_BYTES; i++)
        vm_base[param + i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(call(cellVoiceCreatePort, param, id), STUB_VOICE.not_init);
    ASSERT_EQ(call(cellVoiceInit), 0u);
    ASSERT_EQ(call(cellVoiceCreatePort, param, id), 0u);
    std::memset(vm_base + info, 0xEE, 64);
    ASSERT_EQ(call(cellVoiceGetPortInfo, be32_at(id), info), 0u);
    EXPECT_EQ(std::memcmp(vm_base + info, vm_base + param, STUB_VOICE_PARAM_BYTES), 0);
    // The byte after the copied parameter keeps its filler: the call writes STUB_VOICE_PARAM_BYTES
    // and no more.
    EXPECT_EQ(vm_base[info + STUB_VOICE_PARAM_BYTES], 0xEE);
    EXPECT_EQ(call(cellVoiceSetVolume, 15), STUB_VOICE_BAD_PORT);
    EXPECT_EQ(call(cellVoiceStart), 0u);
    EXPECT_EQ(call(cellVoiceDeletePort, be32_at(id)), 0u);
    EXPECT_EQ(call(cellVoiceDeletePort, be32_at(id)), STUB_VOICE_BAD_PORT);
    EXPECT_EQ(call(cellVoiceEnd), 0u);
}

TEST(StubLibs, CodeTables) {
    test_guest_memory();
    uint32_t out = test_scratch(4), touch = test_scratch(36), text = test_scratch(8);
    std::memcpy(vm_base + text, "d", 2);
    // The calls in the table run from top to bottom while it is being built, before any result is
    // compared. The rows that expect a not_init code need their libraries untouched, so
    // initialising calls belong after the table.
    struct Row {
        const char* what;
        uint64_t got, want;
    } rows[] = {
        {"web initialise", call(cellWebBrowserInitialize), STUB_WEB_UNAVAILABLE},
        {"web create", call(cellWebBrowserCreate), STUB_WEB_UNAVAILABLE},
        {"printer count", call(cellPrintGetPrinterCount, out), STUB_PRINT.not_init},
        {"remote play", call(cellRemotePlayIsAvailable), STUB_REMOTE_PLAY.not_init},
        {"subdisplay memory", call(cellSubdisplayGetRequiredMemory, out), 0},
        {"subdisplay memory null", call(cellSubdisplayGetRequiredMemory, 0), STUB_SUBDISPLAY.null},
        {"touch", call(cellSubdisplayGetTouchData, touch), STUB_SUBDISPLAY.not_init},
        {"upload", call(cellVideoUploadStart), STUB_VIDEO_UPLOAD.not_init},
        {"vpost query", call(cellVpostQuery, 0, 0), STUB_VPOST_NULL},
        {"vpost exec", call(cellVpostExec, 3), STUB_VPOST_BAD},
        {"overlay image", call(cellScreenShotSetOverlayImage, text, 0, 1, 2), STUB_SCREENSHOT_NULL},
        {"overlay image whole", call(cellScreenShotSetOverlayImage, text, text, 1, 2), 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
    // The table compared only the return code. The call is made again because other rows were
    // given the same out address.
    EXPECT_EQ(call(cellSubdisplayGetRequiredMemory, out), 0u);
    EXPECT_EQ(be32_at(out), STUB_REQUIRED_MEMORY);
    ASSERT_EQ(call(cellVideoExportInit), 0u);
    // Even after a successful initialisation the export itself is refused, with a code of its own.
    EXPECT_EQ(call(cellVideoExportStart, 0, 0, 0), STUB_EXPORT_UNSUPPORTED);
    EXPECT_EQ(call(cellVideoExportEnd), 0u);
    uint32_t config = test_scratch(16);
    ASSERT_EQ(call(cellVpostInit, config, 0, out), 0u);
    uint32_t v = be32_at(out);
    // Both picture pointers are needed: a null last argument is refused although the handle is
    // valid.
    EXPECT_EQ(call(cellVpostExec, v, 0, config, 0, 0), STUB_VPOST_NULL);
    EXPECT_EQ(call(cellVpostExec, v, 0, config, 0, config), 0u);
    EXPECT_EQ(call(cellVpostEnd, v), 0u);
    // The handle is gone after the first end, so a second one gets the bad-handle code.
    EXPECT_EQ(call(cellVpostEnd, v), STUB_VPOST_BAD);
}

} // namespace
