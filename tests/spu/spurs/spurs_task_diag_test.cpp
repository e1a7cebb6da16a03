/*
 * Checks the diagnostics for SPURS tasks by what they leave behind: dump files, lines on standard
 * output or standard error, and fields in guest memory. Each case hands its switches to
 * RUN_ISOLATED, captures one stream around the calls under test, and ends the capture before it
 * looks at the text. The two dump cases work in a temporary folder that is made before the
 * isolated body and removed after it, and they read the dumps back through file_bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "spu/fingerprint.h"
#include "spu/lifted_worker.h"
#include "spu/lv2_runner.h"
#include "spu/spurs/signals.h"
#include "spu/spurs/task_diag.h"
#include "spu/spurs/tasks.h"
#include "spu/spurs/taskset.h"
#include "spurs_test_support.h"

using namespace spurs_test;

namespace {

// A file that cannot be opened gives an empty vector, so comparing it with the non-empty bytes a
// case expects fails. Binary mode keeps line-end translation from changing the bytes.
std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Copies the bytes without swapping them, so a field is read in the host's byte order. memcpy
// allows any alignment of the address.
template <typename T> T host_at(uint32_t a) {
    T v;
    std::memcpy(&v, vm_base + a, sizeof v);
    return v;
}

// The name holds the fingerprint as 16 upper-case hex digits and then the size in decimal, so a
// 96-byte image ends in "_96.bin". With a ten-digit size the name has 38 characters, which fits
// the buffer.
std::string fp_name(const std::vector<uint8_t>& b) {
    char name[64];
    std::snprintf(name, sizeof name, "spujob_%016llX_%u.bin",
                  static_cast<unsigned long long>(spu_image_fingerprint(b.data(), b.size())),
                  static_cast<uint32_t>(b.size()));
    return name;
}

// A task image without a translation: its bytes are written once per fingerprint, whether the
// dispatch misses again or not, and the dispatch still answers 0.
TEST(SpursTaskDiag, MissedImagesAreDumpedOncePerFingerprint) {
    const std::filesystem::path dir = test_temp_dir("spurs_dump_miss");
    std::filesystem::create_directories(dir);
    // The settings take a bare pointer from c_str(), so the string needs a name of its own that
    // outlives the isolated body.
    const std::string folder = dir.string();
    // The inner parentheses keep the commas of the settings list within one macro argument.
    RUN_ISOLATED(({{"SPU_DUMP_MISS", folder.c_str()}}), [&] {
        // The images differ in size as well as in fill, so their dumps cannot share a file name.
        // Neither is registered, which is what makes the dispatch miss.
        const std::vector<uint8_t> a(96, 0x3C), b(48, 0x5D);
        testing::internal::CaptureStdout();
        ISO_CHECK(spu_workload_dispatch_async(0, 0, a.data(), static_cast<uint32_t>(a.size()), 0) == 0);
        ISO_CHECK(spu_workload_dispatch_async(0, 0, a.data(), static_cast<uint32_t>(a.size()), 0) == 0);
        // The second image goes straight to the dump function, so it adds a file but no dispatch
        // message.
        spurs_task_dump_miss(spu_image_fingerprint(b.data(), b.size()), b.data(),
                             static_cast<uint32_t>(b.size()));
        const std::string out = testing::internal::GetCapturedStdout();
        // Two files for three attempts: one for the first image, none for its repeat, one for the
        // second image. The two MISS lines come from the two dispatches of the first image.
        ISO_CHECK(count_lines_with(out, "[spu_workload] wrote ") == 2);
        ISO_CHECK(count_lines_with(out, "async dispatch MISS") == 2);
        ISO_CHECK(file_bytes(dir / fp_name(a)) == a);
        ISO_CHECK(file_bytes(dir / fp_name(b)) == b);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The file name is the switch's value, then "_img" and the image number: prefix "store" and image
// 3903 give "store_img3903.bin". The whole store is compared, so a shortened dump fails too.
TEST(SpursTaskDiag, TheLocalStoreIsWrittenUnderItsImage) {
    const std::filesystem::path dir = test_temp_dir("spurs_ls_dump");
    std::filesystem::create_directories(dir);
    const std::string prefix = (dir / "store").string();
    RUN_ISOLATED(({{"SPU_LS_DUMP", prefix.c_str()}}), [&] {
        std::vector<uint8_t> ls(SPU_LS_SIZE);
        // 7 is odd, so each run of 256 bytes holds every byte value once. Index 37, for example,
        // gives 259, stored as 3. Bytes that are shifted by less than 256 places therefore show
        // up.
        for (size_t i = 0; i < ls.size(); i++)
            ls[i] = static_cast<uint8_t>(i * 7);
        testing::internal::CaptureStdout();
        spurs_task_dump_ls(ls.data(), 3903);
        const std::string out = testing::internal::GetCapturedStdout();
        ISO_CHECK(out.find("[spu_workload] wrote local store -> " + prefix + "_img3903.bin") !=
                  std::string::npos);
        ISO_CHECK(file_bytes(prefix + "_img3903.bin") == ls);
        return true;
    });
    std::filesystem::remove_all(dir);
}

// The first dispatch with an argument tells the eight words at +0xCC0 of each record word that
// points below 0x10000000; words of the local store's range are marked. Later dispatches say nothing.
TEST(SpursTaskDiag, TheFirstArgumentsContextBuffersAreTold) {
    RUN_ISOLATED(({}), [&] {
        constexpr uint32_t kLowBuffer = 0x0C000000; // a candidate lies below 0x10000000
        const uint32_t arg = case_area(), buffer = kLowBuffer;
        // The record is cleared so that leftover words cannot pass for pointers and add lines to
        // the output.
        std::memset(vm_base + arg, 0, 0x200);
        put_be32(arg + 0x14, buffer);
        put_be32(arg + 0x1C, 0x20000000); // above the range: not told
        put_be32(arg + 0x98, 0);
        // The values lie on both sides of the end of the 256 KB local store: 0x3FFFF is the last
        // address marked and 0x40000 is not. Zero stays unmarked as well.
        const uint32_t words[8] = {1, 0x3FFFF, 0x40000, 0, 0xDEADBEEF, 7, 8, 9};
        for (uint32_t i = 0; i < 8; i++)
            put_be32(buffer + 0xCC0 + 4 * i, words[i]);
        testing::internal::CaptureStdout();
        // A zero argument prints nothing and does not use up the single report: the next call
        // still prints, and the one after it is silent. Comparing the entire output below proves
        // all three.
        spurs_task_print_ctxbuf(0);
        spurs_task_print_ctxbuf(arg);
        spurs_task_print_ctxbuf(arg);
        const std::string out = testing::internal::GetCapturedStdout();
        char want[160];
        std::snprintf(want, sizeof want,
                      "[ctxbuf cand 0x%08X +0xCC0]: 00000001<LS 0003FFFF<LS 00040000 00000000 DEADBEEF "
                      "00000007<LS 00000008<LS 00000009<LS\n",
                      buffer);
        if (out != want) std::fprintf(stderr, "told: %s\n", out.c_str());
        ISO_CHECK(out == want);
        return true;
    });
}

// The context argument of a task attribute names a descriptor: its three words become the
// context, its size and the ls pattern, and the sixth argument the argument address.
TEST(SpursTaskDiag, ADescriptorFormTaskAttribute) {
    RUN_ISOLATED(({{"SPURS_TASKATTR_DESC", "1"}}), [&] {
        const uint32_t attr = case_area(), desc = attr + 0x100;
        put_be32(desc, 0x12340000);
        put_be32(desc + 4, 0x800);
        put_be32(desc + 8, 0x5000);
        testing::internal::CaptureStdout();
        ISO_CHECK(_cellSpursTaskAttributeInitialize(attr, 1, 0x20000, desc, 0x7000, 0x11, 0x22) == 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The context field is read as 64 bits although the descriptor gives only 32, so its other
        // half has to be zero. The size 0x800 appears as 2048 in the printed line.
        ISO_CHECK(host_at<uint64_t>(attr + 0x08) == 0x12340000u);
        ISO_CHECK(host_at<uint32_t>(attr + 0x04) == 0x800u);
        ISO_CHECK(host_at<uint32_t>(attr + 0x18) == 0x5000u);
        ISO_CHECK(host_at<uint32_t>(attr + 0x1C) == 0x7000u);
        char want[160];
        std::snprintf(
            want, sizeof want,
            "[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x12340000 size=2048 lsp=0x00005000 "
            "arg=0x00007000\n",
            desc);
        ISO_CHECK(out.find(want) != std::string::npos);
        return true;
    });
}

// A created task's argument words in guest memory, the context dump at word 2, and a task run's
// registers, on standard error.
TEST(SpursTaskDiag, TheTasksetTraceTellsArgumentsAndRuns) {
    RUN_ISOLATED(({{"SPURS_TASKSET_TRACE", "1"}}), [&] {
        const uint32_t area = case_area();
        put_be32(area, 0xA);
        put_be32(area + 4, 0xB);
        // One word of each kind: an address whose first two words are known, a value too small to
        // be an address, the context, and zero.
        const uint32_t args[4] = {area, 0x5, area + 0x100, 0};
        SpuContext* c = spu_ctx_new();
        ISO_CHECK(c != nullptr);
        ls_store32(c->ls, SPURS_LS_SYSCALL_ADDRESS, SPURS_TASK_SYSCALL);
        // Four different words, so the trace must print the register's words in order to match.
        c->gpr[3] = SpuReg{1, 2, 3, 4};
        testing::internal::CaptureStderr();
        spurs_task_trace_create(args, area + 0x800);
        spurs_trace_task_run(c, 3904);
        const std::string err = testing::internal::GetCapturedStderr();
        spu_ctx_free(c);
        char arg0[64], arg2[64];
        std::snprintf(arg0, sizeof arg0, "[argdump] arg[0]=0x%08X -> 0000000A 0000000B", area);
        // Only the heading of the context dump is matched, because this case does not set the
        // memory it shows.
        std::snprintf(arg2, sizeof arg2, "[argdump] arg[2] 0x%08X+0x150:", area + 0x100);
        ISO_CHECK(err.find(arg0) != std::string::npos);
        ISO_CHECK(err.find("[argdump] arg[1]") == std::string::npos); // 5 is no guest address
        ISO_CHECK(err.find(arg2) != std::string::npos);
        ISO_CHECK(err.find("[taskset] run image=3904 r3=00000001 00000002 00000003 00000004") !=
                  std::string::npos);
        return true;
    });
}

} // namespace
