/*
 * Checks the call tracer, which reads a list of function addresses from QV_RB_CALLTRACE, detours
 * those functions and writes a line per call to rb_calls.log in the current folder. Library binds
 * 200 small callable functions in place of the game's, and calls go through their entry bytes so
 * that a detour is met. The tracer sets itself up once per process, so in_child() runs each
 * tracing case in a child process. The parent then checks the child's exit code and report, and
 * reads the log the child left in the case's folder.
 */
#include "src/platform/call_trace.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detour_fixture.h"
#include "hook_test_support.h"
#include "src/core/calls/ppu_context.h"
#include "test_support.h"

namespace {

// 200 functions are more than the 192 the tracer takes, so the limit can be reached. kStep spaces
// the guest addresses and is independent of kFixtureBytes, which spaces the host code.
constexpr uint32_t kFirst = 0x2000, kStep = 0x10, kFunctions = 200;
constexpr size_t kFixtureBytes = 32;

CodeBuffer* g_code = nullptr;

void plain_body(PpuContext* ctx) {
    ctx->gpr[3] += 1;
}
// Function 0 calls function 1 from inside.
void outer_body(PpuContext* ctx) {
    // Goes through the entry bytes of function 1 and not straight to plain_body, since a direct
    // call would pass by the detour and leave no nested line.
    reinterpret_cast<PpuHostFunction>(g_code->bytes + kFixtureBytes)(ctx);
    ctx->gpr[3] += 100;
}

// A bound library of 200 detourable functions at 0x2000, 0x2010, ...
struct Library {
    // The bound library is global; it is put back on destruction because the rows and the code
    // belong to this object.
    PpuGameLibrary saved = ppu_game;
    CodeBuffer code;
    std::vector<PpuLiftedFunction> rows;
    Library() {
        g_code = &code;
        for (uint32_t i = 0; i < kFunctions; i++) {
            uint8_t* at = code.bytes + i * kFixtureBytes;
            put_callable(at, i == 0 ? outer_body : plain_body);
            rows.push_back({kFirst + i * kStep, 0, reinterpret_cast<PpuHostFunction>(at), 0});
        }
        ppu_game = {};
        ppu_game.table = rows.data();
        ppu_game.count = rows.size();
    }
    ~Library() { ppu_game = saved; }
    void call(uint32_t i, uint64_t r3, uint64_t tid) {
        PpuContext ctx{};
        ctx.gpr[3] = r3;
        // A fixed second argument that can be recognised in the log, where it follows r3.
        ctx.gpr[4] = 4;
        ctx.tid = tid;
        reinterpret_cast<PpuHostFunction>(code.bytes + i * kFixtureBytes)(&ctx);
    }
};

std::string addresses(uint32_t from, uint32_t count) {
    std::string list;
    char text[16];
    for (uint32_t i = 0; i < count; i++) {
        std::snprintf(text, sizeof text, "%X ", from + i * kStep);
        list += text;
    }
    return list;
}

// The death test's child runs the case again: its folder must have the same name in both.
std::filesystem::path case_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / (std::string("qv_calltrace_") + name);
    return dir;
}

// Runs `body` in a process of its own (the tracer runs once per process) in folder `dir`.
void in_child(const std::filesystem::path& dir, const char* value, const char* report,
              const std::function<void(Library&)>& body) {
    // The environment and the library must be in place before the init, which reads the one and
    // patches the other. _Exit skips destructors and does not flush, hence the explicit flush that
    // gets the log to disk for the parent. The report is a pattern matched against the child's
    // error output.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir);
            TestEnvScope env({{"QV_RB_CALLTRACE", value}});
            Library lib;
            hook_calltrace_init();
            body(lib);
            std::fflush(nullptr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), report);
}

std::filesystem::path fresh(const char* name) {
    auto dir = case_dir(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(CallTrace, ListGrammar) {
    struct Case {
        const char* text;
        std::vector<uint32_t> want;
    };
    // Numbers are hexadecimal with or without 0x, and other characters separate them, so a minus
    // sign is lost. Too large a number becomes 0xFFFFFFFF. A bare 0x counts as 0, which is why
    // "0xg1" gives both 0 and 1.
    const Case cases[] = {
        {"0x3C54A0,3c5420", {0x3C54A0, 0x3C5420}},
        {"face, beef;zz", {0xFACE, 0xBEEF}},
        {"-0x5 +7", {0x5, 0x7}},
        {"123456789A", {0xFFFFFFFF}},
        {"0x", {0}},
        {"0xg1", {0, 1}},
        {"xyz", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hook_calltrace_parse(c.text, 10), c.want) << c.text;
    EXPECT_EQ(hook_calltrace_parse("1 2 3 4", 2).size(), 2u);
    EXPECT_EQ(hook_calltrace_parse(nullptr, 2).size(), 0u);
    EXPECT_EQ(hook_calltrace_list("12,34"), "12,34");
    EXPECT_EQ(hook_calltrace_list("@/no/such/file"), "");
}

TEST(CallTrace, TracesUpTo192AndReportsOnce) {
    auto dir = fresh("cap");
    std::string list = "@" + (dir / "list.txt").string();
    {
        std::ofstream f(dir / "list.txt");
        f << addresses(kFirst, kFunctions);
    }
    in_child(dir, list.c_str(), "call trace: 192 functions traced, 0 skipped \\(rb_calls.log\\)",
             [](Library& lib) {
                 std::string err = capturing([] { hook_calltrace_init(); });
                 // Exit code 9 is how a check inside the child fails, as the parent expects 0.
                 if (!err.empty()) std::_Exit(9); // a second run does nothing
                 lib.call(191, 1, 5);
                 lib.call(192, 1, 5); // not traced
             });
    std::string log = test_read_file(dir / "rb_calls.log");
    EXPECT_EQ(count_lines_with(log, "C "), 1) << log;
    // Function 191 is the last one traced: 0x2000 + 191 * 0x10 = 0x2BF0. It was entered with 1 and
    // returned 2. The eight addresses beyond the limit are not counted as skipped.
    EXPECT_NE(log.find("C 0 0 t5 002BF0 1 4 0 0 0 0 -> 2\n"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

TEST(CallTrace, ASkippedSlotIsReusedAndNestedLinesComeInnerFirst) {
    auto dir = fresh("skip");
    // The second address is no function of the library: refused, its slot goes to the third.
    in_child(dir, "2000 1234 2010", "call trace: 2 functions traced, 1 skipped", [](Library& lib) {
        for (int i = 0; i < 10; i++)
            lib.call(0, static_cast<uint64_t>(i), 7);
    });
    std::string log = test_read_file(dir / "rb_calls.log");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 20u) << log;
    EXPECT_EQ(lines[0], "C 0 0 t7 002010 0 4 0 0 0 0 -> 1");
    // A line is written when its call returns, so function 1 comes before its caller. The
    // arguments are those on entry: r3 went in as 0 and came out as 0 + 1 + 100 = 101, or 0x65.
    // The last round gives 9 + 1 + 100 = 0x6e.
    EXPECT_EQ(lines[1], "C 0 0 t7 002000 0 4 0 0 0 0 -> 65");
    EXPECT_EQ(lines[19], "C 0 0 t7 002000 9 4 0 0 0 0 -> 6e");
    std::filesystem::remove_all(dir);
}

TEST(CallTrace, AFileThatCannotBeCreatedWritesNothing) {
    auto dir = fresh("nofile");
    std::filesystem::create_directories(dir / "rb_calls.log"); // a folder where the file would go
    in_child(dir, "2000",
             "1 functions traced, 0 skipped \\(rb_calls.log could not be created: no call is written\\)",
             [](Library& lib) { lib.call(0, 1, 1); });
    EXPECT_TRUE(std::filesystem::is_directory(dir / "rb_calls.log"));
    std::filesystem::remove_all(dir);
}

TEST(CallTrace, UnsetWritesNoFile) {
    auto dir = fresh("unset");
    in_child(dir, nullptr, "", [](Library&) {
        // The empty pattern given to in_child() matches whatever is printed, so the silence has to
        // be tested here, inside the child.
        if (!capturing([] { hook_calltrace_init(); }).empty()) std::_Exit(9);
    });
    EXPECT_FALSE(std::filesystem::exists(dir / "rb_calls.log"));
    std::filesystem::remove_all(dir);
}

} // namespace
