// The test server as a program. Alone it prints its ports and serves until it is killed. Given a
// command, it serves while that command runs: NPHB_SERVER names the server for it, "@HTTP@" in
// PS3_ARGV becomes the HTTP port, and at the end a line on standard error says what reached the
// server; its exit code is the command's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "host/process.h"
#include "tests/libs/np_fixture.h"

namespace {

std::string quoted(const char* arg) {
    return std::string("\"") + arg + "\"";
}

int run(NpFixture& server, int argc, char** argv) {
    host_setenv("NPHB_SERVER", ("127.0.0.1:" + std::to_string(server.np_port)).c_str());
    if (const char* list = host_getenv("PS3_ARGV")) {
        std::string args = list;
        for (size_t at; (at = args.find("@HTTP@")) != std::string::npos;)
            args.replace(at, 6, std::to_string(server.http_port));
        host_setenv("PS3_ARGV", args.c_str());
    }
    std::string command;
    for (int i = 1; i < argc; i++)
        command += (i > 1 ? " " : "") + quoted(argv[i]);
#ifdef _WIN32
    // cmd.exe takes the first and the last quote of a line as its own.
    command = "\"" + command + "\"";
#endif
    std::fflush(stdout);
    int status = std::system(command.c_str());
    int code = status;
#ifndef _WIN32
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    std::fprintf(stderr, "np_fake_server: %u np connections, %zu requests, %zu http requests\n",
                 server.accepted(), server.requests().size(), server.http_heads().size());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    NpFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "np_fake_server: cannot open its sockets\n");
        return 1;
    }
    if (argc > 1) {
        int code = run(server, argc, argv);
        server.stop();
        return code;
    }
    std::printf("np_fake_server: np %u http %u\n", server.np_port, server.http_port);
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
