/*
 * Writes the dump files of a ring that holds no events: notes are dropped, and the first dump
 * request of the process produces a binary file with a filled header and zeroed records, plus a
 * text file with just its column names. Later requests raise the counter and return 0. Both files
 * go to fixed paths, and each write ends in closed(), which reports a short one.
 */
#include "rsx/frontier_ring.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kBaseName = "scratch/frontier_ring";
constexpr char kMagic[8] = {'K', 'X', 'F', 'T', 'R', 'C', '1', 0};
constexpr uint32_t kVersion = 1;
constexpr const char* kTsvHeader = "sequence\tqpc\ttype\tname\tactor\tpc\ta0\ta1\ta2\ta3\ta4\ta5\n";

std::atomic<long> g_dumps{0};

// Little-endian whatever the host's byte order: 0x20000 is stored as 00 00 02 00.
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Closes a dump file and says so when it did not take all its bytes (a full disk leaves it cut).
void closed(FILE* f, const char* path, size_t written, size_t size) {
    // Buffered bytes may reach the disk only here, so a full fwrite count alone does not prove the
    // file whole.
    bool flushed = std::fclose(f) == 0;
    if (written != size || !flushed)
        std::fprintf(stderr, "[frontier-ring] short write: %s holds %zu of %zu bytes%s\n", path, written,
                     size, flushed ? "" : " (close failed)");
}

void write_ring(const char* path, uint32_t reason) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    // 48 + 131072 * 56 = 7340080 bytes: the full capacity is laid out though no record is used.
    std::vector<uint8_t> file(FRONTIER_HEADER_SIZE + size_t{FRONTIER_CAPACITY} * FRONTIER_RECORD_SIZE, 0);
    std::memcpy(file.data(), kMagic, sizeof kMagic);
    put32(&file[8], kVersion);
    put32(&file[12], FRONTIER_RECORD_SIZE);
    put32(&file[16], FRONTIER_CAPACITY);
    put32(&file[20], reason); // records written, first retained and the spare word stay 0
    size_t written = std::fwrite(file.data(), 1, file.size(), f);
    closed(f, path, written, file.size());
}

void write_text(const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    size_t size = std::strlen(kTsvHeader);
    closed(f, path, std::fwrite(kTsvHeader, 1, size, f), size);
}

} // namespace

void rsx_frontier_note(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       uint32_t) {}

int32_t rsx_frontier_dump(uint32_t reason) {
    // fetch_add hands each caller its own number, so two threads asking at once cannot both write
    // the files.
    long n = g_dumps.fetch_add(1) + 1;
    if (n > 1) return 0;
    char ring[64], text[64];
    std::snprintf(ring, sizeof ring, "%s.bin", kBaseName);
    std::snprintf(text, sizeof text, "%s.tsv", kBaseName);
    write_ring(ring, reason);
    write_text(text);
    std::fprintf(stderr,
                 "[frontier-ring] dumped n=%ld reason=%u records=%llu retained=%llu binary=%s text=%s\n", n,
                 reason, 0ull, 0ull, ring, text);
    std::fflush(stderr);
    return 1;
}
