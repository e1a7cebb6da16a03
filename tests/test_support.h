#pragma once
// Shared test fixtures: a guest address space like the boot makes, and isolated runs for cases
// that depend on environment switches (each switch is read once per process).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/fault.h"
#include "host/fs.h"
#include "host/process.h"
#include "host/vm.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/memory/vm.h"

// Reserves guest memory once per process, with the commit-on-first-touch handler in place.
inline void test_guest_memory() {
    if (vm_base) return;
    host_fault_add(vm_commit_on_touch, true);
    vm_base = host_vm_reserve(VM_RESERVATION_SIZE, HOST_WATCH_NONE);
    ASSERT_NE(vm_base, nullptr);
}

// Stretches an existing file to `size` bytes with a hole: no disk space taken on either target
// (std::filesystem::resize_file writes every zero on Windows).
inline void test_stretch_file(const std::string& path, uint64_t size) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    bool ok = host_fs_set_length(f, size);
    std::fclose(f);
    ASSERT_TRUE(ok) << path << " to " << size << " bytes";
}

constexpr uint32_t TEST_STACK_POINTER = 0x0FE00000;
constexpr uint64_t TEST_TOC = 0x00C0FFEE;

// A guest thread's context as the runtime makes one: zero-filled, with its stack in guest memory.
inline PpuContext test_guest_context(uint64_t tid = 1) {
    test_guest_memory();
    PpuContext c{};
    c.gpr[1] = TEST_STACK_POINTER;
    c.gpr[2] = TEST_TOC;
    c.tid = tid;
    return c;
}

// How long a test waits for another thread to reach a state. Far beyond any loaded machine:
// running out of it means the state never came.
constexpr std::chrono::seconds TEST_WAIT_LIMIT{10};

// A host wait's limit, in milliseconds, longer than any test waits: a waiter that returns before it
// was woken for real returned early.
constexpr uint32_t TEST_LONG_WAIT_MS = 60000;

// Polls `holds` every millisecond until it is true; false once TEST_WAIT_LIMIT has passed. Tests
// order threads by what they can observe (a waiter count, a thread's state), never by sleeping.
template <typename Holds> bool test_wait_until(Holds holds) {
    auto deadline = std::chrono::steady_clock::now() + TEST_WAIT_LIMIT;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for `cond` to hold; the case fails and ends when it does not within the limit.
#define ASSERT_SOON(cond)                                                                                    \
    ASSERT_TRUE(test_wait_until([&] { return static_cast<bool>(cond); }))                                    \
        << "still false after " << TEST_WAIT_LIMIT.count() << " s: " #cond

// 127.0.0.1, in host order: network tests talk on it alone.
constexpr uint32_t TEST_LOOPBACK = 0x7F000001;

using TestEnv = std::initializer_list<std::pair<const char*, const char*>>;

// A folder in the system's temporary folder for this test program alone: test programs of two
// builds may run at once.
// Folders named by test_temp_dir are removed when the test program ends, and an isolated case's
// own when its process ends. An isolated case's process names its folders after the program's
// tag and its own, so that the program also removes what one left when it ended another way (an
// exit it tested, a thread that wrote on): runs leave nothing behind in the temporary folder.
void test_temp_dir_remember(const std::filesystem::path& dir);
void test_temp_dirs_remove();
// "<stamp>" in a test program, "<program's tag>_<stamp>" in a process it started.
const std::string& test_temp_tag();

// The whole file's bytes; empty when it cannot be read.
inline std::string test_read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The whole file as text, its line ends as the system writes them read as '\n'; empty when it cannot
// be read. Closed again on return: Windows removes no file that is still open.
inline std::string test_read_text(const std::filesystem::path& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::filesystem::path test_temp_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "_" + test_temp_tag());
    test_temp_dir_remember(dir);
    return dir;
}

// A file of this process's own: shards of one program run at once, and share the system's folder.
inline std::string test_temp_file(const char* name) {
    auto dir = test_temp_dir("qvra_test_files");
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// An unnamed scratch file, removed when closed. Windows' tmpfile takes its names from one short
// sequence shared by every process, so shards running at once were now and then refused one.
inline std::FILE* test_tmpfile() {
#ifdef _WIN32
    static std::atomic<unsigned> made{0};
    std::string name = "scratch_" + std::to_string(made++) + ".tmp";
    return std::fopen(test_temp_file(name.c_str()).c_str(), "w+bD"); // D: deleted when closed
#else
    return std::tmpfile();
#endif
}

// Sets the environment for as long as it lives, then puts the previous values back.
struct TestEnvScope {
    struct Saved {
        const char* name;
        bool was_set;
        std::string value;
    };
    std::vector<Saved> saved;
    explicit TestEnvScope(TestEnv env) { set(env); }
    // A table's environment, which outlives the braces it was written in.
    explicit TestEnvScope(const std::vector<std::pair<const char*, const char*>>& env) { set(env); }
    template <typename Env> void set(const Env& env) {
        for (auto& kv : env) {
            const char* old = host_getenv(kv.first);
            saved.push_back({kv.first, old != nullptr, old ? old : ""});
            host_setenv(kv.first, kv.second);
        }
    }
    ~TestEnvScope() {
        for (const Saved& s : saved)
            host_setenv(s.name, s.was_set ? s.value.c_str() : nullptr);
    }
};

// Runs `body` in a fresh process started with the given environment, so that switches read while
// the process sets itself up see it too; the case passes when body returns true and its standard
// error matches `stderr_regex`. Failures print what went wrong from inside the child.
#define RUN_ISOLATED_MATCHING(env, stderr_regex, ...)                                                        \
    do {                                                                                                     \
        TestEnvScope env_scope_ env;                                                                         \
        EXPECT_EXIT(                                                                                         \
            {                                                                                                \
                test_guest_memory();                                                                         \
                bool ok_ = (__VA_ARGS__)();                                                                  \
                test_temp_dirs_remove();                                                                     \
                std::fflush(stdout);                                                                         \
                std::fflush(stderr);                                                                         \
                std::_Exit(ok_ ? 0 : 1);                                                                     \
            },                                                                                               \
            testing::ExitedWithCode(0), stderr_regex);                                                       \
    } while (0)
#define RUN_ISOLATED(env, ...) RUN_ISOLATED_MATCHING(env, "", __VA_ARGS__)

// Whether `text` contains `part`.
inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts the lines of `text` that contain `needle`.
inline int count_lines_with(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Inside an isolated body: on a false condition, say which and fail the body.
#define ISO_CHECK(cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                    \
            return false;                                                                                    \
        }                                                                                                    \
    } while (0)
