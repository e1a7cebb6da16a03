// The test server as a program: prints its ports and serves until it is killed.
#include <cstdio>
#include <thread>

#include "tests/libs/np_fixture.h"

int main() {
    NpFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "np_fake_server: cannot open its sockets\n");
        return 1;
    }
    std::printf("np_fake_server: np %u http %u\n", server.np_port, server.http_port);
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
