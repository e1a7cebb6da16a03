// The spawn service: the command line a Windows program parses back into the same vector, and a
// stand-in encoder started by name from PATH that gets its arguments and its standard input intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/process.h"
#include "host/spawn.h"
#include "test_support.h"

namespace {

TEST(HostSpawn, CommandLineKeepsEveryArgumentByTheRuntimeRules) {
    const struct {
        std::vector<std::string> argv;
        const char* line;
    } cases[] = {
        {{"ffmpeg", "-i", "-"}, "ffmpeg -i -"},
        {{"a", ""}, "a \"\""},
        {{"a", "b c"}, "a \"b c\""},
        {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
        {{"a", "C:\\dir\\"}, "a C:\\dir\\"},
        {{"a", "C:\\my dir\\"}, "a \"C:\\my dir\\\\\""},
        {{"a", "x\\\"y"}, "a \"x\\\\\\\"y\""},
        {{"a", "tab\there"}, "a \"tab\there\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_spawn_command_line(c.argv), c.line);
}

TEST(HostSpawn, ABareNameIsNeverTakenFromTheCurrentFolder) {
    EXPECT_EQ(host_spawn_find(""), "");
    EXPECT_EQ(host_spawn_find("qvra-no-such-program-here"), "");
    EXPECT_EQ(host_spawn_find("dir/prog"), "dir/prog");
}

TEST(HostSpawn, TheStubGetsItsVectorAndItsInput) {
    // Built beside this program, in a folder of its own.
    std::filesystem::path stub_dir = std::filesystem::u8path(host_program_path()).parent_path() / "stub_bin";
    std::filesystem::path dir = test_temp_dir("host_spawn");
    std::filesystem::create_directories(dir);
    std::filesystem::path out = dir / "args.txt";
    const char* old_path = host_getenv("PATH");
#ifdef _WIN32
    std::string joined = stub_dir.string() + ";" + (old_path ? old_path : "");
#else
    std::string joined = stub_dir.string() + ":" + (old_path ? old_path : "");
#endif
    TestEnvScope env({{"PATH", joined.c_str()}, {"STUB_FFMPEG_OUT", out.string().c_str()}});
    ASSERT_NE(host_spawn_find("ffmpeg"), "");
    std::string odd = (dir / "my \"clip\" out.mp4").string();
    std::FILE* pipe = host_spawn_piped({"ffmpeg", "-i", "-", odd});
    ASSERT_NE(pipe, nullptr);
    std::fputs("P6\n1 1\n255\nabc", pipe);
    std::fclose(pipe);
    // The stub writes its input file when its input ends: wait for the whole of it, bounded.
    std::filesystem::path in = out.string() + ".in";
    const std::string sent = "P6\n1 1\n255\nabc";
    ASSERT_SOON(test_read_file(in) == sent);
    std::string args = test_read_file(out);
    EXPECT_NE(args.find("\n-i\n-\n" + odd + "\n"), std::string::npos) << args;
}

} // namespace
