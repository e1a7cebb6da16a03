/*
 * Writes each piece of text to the optional reply file and to standard error under one recursive
 * mutex, which DiagStreamHold keeps across several writes.
 */
#include "src/core/diag/reply_stream.h"

#include <cstdio>
#include <mutex>

namespace {

std::recursive_mutex g_stream;
FILE* g_reply = nullptr; // guarded by g_stream

} // namespace

DiagStreamHold::DiagStreamHold() {
    g_stream.lock();
}
DiagStreamHold::~DiagStreamHold() {
    g_stream.unlock();
}

void diag_reply_open(const char* path) {
    std::lock_guard<std::recursive_mutex> hold(g_stream);
    // Opening again without a close replaces the file and doesn't leak its handle.
    if (g_reply) std::fclose(g_reply);
    g_reply = std::fopen(path, "ab");
}

void diag_reply_close() {
    std::lock_guard<std::recursive_mutex> hold(g_stream);
    if (g_reply) std::fclose(g_reply);
    // Cleared under the lock, so no later write uses the closed file.
    g_reply = nullptr;
}

void diag_stream_write(const char* text, size_t len) {
    std::lock_guard<std::recursive_mutex> hold(g_stream);
    if (g_reply) std::fwrite(text, 1, len, g_reply);
    std::fwrite(text, 1, len, stderr);
}
