// Plays a developer at the debug console: writes each command of its list into the command file,
// waits until the console has taken it, and once the program has ended prints the whole reply file.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(290);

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
    std::ofstream(cmd, std::ios::binary).close();
    // Each command is written once the console has answered the one before: its echo is in the
    // reply file, which the console writes whole and closes after each answer. However long a
    // command takes on a busy machine, none is written over before it was read. The last command
    // ends the run, so for it the driver waits only until the console has taken it (emptied the
    // file). The bound only keeps a console that never answers from holding the run forever.
    for (int i = 2; i < argc; i++) {
        std::string echo = std::string("\n[dbg] > ") + argv[i] + "\n";
        size_t before = read_all(reply).size();
        std::ofstream(cmd, std::ios::binary) << argv[i] << "\n";
        bool last = i + 1 == argc;
        auto done = [&] {
            return last ? read_all(cmd).empty() : read_all(reply).find(echo, before) != std::string::npos;
        };
        auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "console_driver: '%s' was not answered\n", argv[i]);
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
