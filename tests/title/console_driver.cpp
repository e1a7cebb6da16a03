// Plays a developer at the debug console: writes each command of its list into the command file,
// waits for the reply file to grow, and once the program has ended prints the whole reply file.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: console_driver <command file> <command>...\n");
        return 2;
    }
    std::string cmd = argv[1], reply = cmd + ".out";
    std::remove(reply.c_str());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 2; i < argc; i++) {
        std::string before = read_all(reply);
        std::ofstream(cmd, std::ios::binary) << argv[i] << "\n";
        // The console answers each command with its echo and at least one line after it.
        while (read_all(reply).size() <= before.size() + std::string(argv[i]).size() + 10) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "console_driver: no answer to '%s'\n", argv[i]);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The program's own output comes down the pipe: take all of it, so that it never writes into a
    // pipe nobody reads, then print the replies.
    char sink[4096];
    while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
    }
    std::fputs(read_all(reply).c_str(), stdout);
    return 0;
}
