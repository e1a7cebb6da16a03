/*
 * Starts a program with its standard input fed by a pipe and hands the caller the writing end as a
 * FILE, which the caller must close. The program is looked up first by host_spawn_find, so a name
 * that cannot be found ends the call before a pipe is made.
 */
#include "host/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

std::string host_spawn_find(const char* name) {
    std::string n = name ? name : "";
    if (n.empty()) return {};
    // A name with a slash is a path already and is returned unchecked.
    if (n.find('/') != std::string::npos) return n;
    const char* path = std::getenv("PATH");
    std::string text = path ? path : "";
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(':', at);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(at, end - at);
        at = end + 1;
        // Relative entries (the empty one included) name the current folder: skipped.
        if (entry.empty() || entry[0] != '/') continue;
        std::string full = entry + "/" + n;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

std::FILE* host_spawn_piped(const std::vector<std::string>& argv) {
    if (argv.empty()) return nullptr;
    std::string program = host_spawn_find(argv[0].c_str());
    if (program.empty()) return nullptr;
    int fds[2];
    // Close-on-exec keeps the writing end out of the child; holding it, the child would not see
    // the end of its input.
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    pid_t pid = 0;
    int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its reading end, so writes can fail once the child is gone.
    close(fds[0]);
    if (r != 0) {
        close(fds[1]);
        return nullptr;
    }
    std::FILE* f = fdopen(fds[1], "wb");
    if (!f) close(fds[1]);
    return f;
}
