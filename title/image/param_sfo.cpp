/*
 * Lays out the table in one buffer: a 20-byte header, one 16-byte row per entry, the
 * zero-terminated keys, then the values. A first pass over the entries fixes the sizes, and a
 * second fills rows, keys and values with two running offsets.
 */
#include "title/image/param_sfo.h"

#include <cstring>

namespace title {

namespace {

void put_le(std::vector<uint8_t>& out, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint16_t kUtf8Text = 0x0204;

} // namespace

std::vector<uint8_t> param_sfo_build(const SfoEntry* entries, int count) {
    size_t keys_at = 20 + 16 * static_cast<size_t>(count);
    size_t keys_len = 0;
    for (int i = 0; i < count; i++) keys_len += std::strlen(entries[i].key) + 1;
    // Rounds the data start up to a multiple of 4. Keys "A" and "BC" begin at 52 and take 5 bytes,
    // so data starts at 60.
    size_t data_at = (keys_at + keys_len + 3) & ~size_t{3};
    size_t data_len = 0;
    for (int i = 0; i < count; i++) data_len += entries[i].max_len;
    std::vector<uint8_t> out(data_at + data_len, 0);
    std::memcpy(out.data(), "\0PSF", 4);
    put_le(out, 4, 0x0101, 4);
    put_le(out, 8, static_cast<uint32_t>(keys_at), 4);
    put_le(out, 12, static_cast<uint32_t>(data_at), 4);
    put_le(out, 16, static_cast<uint32_t>(count), 4);
    size_t key_off = 0, data_off = 0;
    for (int i = 0; i < count; i++) {
        const SfoEntry& e = entries[i];
        // Counts the terminating zero and must not exceed max_len, since the next value starts
        // max_len bytes on.
        size_t value_len = std::strlen(e.value) + 1;
        size_t row = 20 + 16 * static_cast<size_t>(i);
        put_le(out, row, static_cast<uint32_t>(key_off), 2);
        put_le(out, row + 2, kUtf8Text, 2);
        put_le(out, row + 4, static_cast<uint32_t>(value_len), 4);
        put_le(out, row + 8, e.max_len, 4);
        put_le(out, row + 12, static_cast<uint32_t>(data_off), 4);
        std::memcpy(out.data() + keys_at + key_off, e.key, std::strlen(e.key) + 1);
        std::memcpy(out.data() + data_at + data_off, e.value, value_len);
        key_off += std::strlen(e.key) + 1;
        data_off += e.max_len;
    }
    return out;
}

} // namespace title
