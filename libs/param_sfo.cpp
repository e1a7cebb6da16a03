/*
 * Looks up one key in a PARAM.SFO image, either in memory or loaded whole from a file.
 * paramsfo_read_string checks the size before allocating, then hands the image to paramsfo_find,
 * which checks each offset against the image size before using it.
 */
#include "libs/param_sfo.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/fs.h"

namespace {

constexpr size_t kIndexStart = 20, kEntryBytes = 16;
constexpr uint8_t kMagic[4] = {0x00, 'P', 'S', 'F'};

uint32_t le32(const uint8_t* p) {
    // The top byte is widened first, because shifting 0x80 or more left by 24 would overflow a
    // signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
uint16_t sfo_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The key at `at` equals `key`, compared no further than the image's end.
bool key_matches(const uint8_t* data, size_t size, uint64_t at, const char* key) {
    size_t want = std::strlen(key);
    // The caller has already checked that `at` is below `size`, so the subtraction can't wrap.
    if (size - at <= want) return false; // no room for the key and its NUL
    return std::memcmp(data + at, key, want) == 0 && data[at + want] == 0;
}

} // namespace

int paramsfo_find(const uint8_t* data, size_t size, const char* key, char* out) {
    if (size < PARAM_SFO_MIN_BYTES || std::memcmp(data, kMagic, sizeof kMagic) != 0) return -1;
    uint64_t key_table = le32(data + 8), data_table = le32(data + 12);
    uint32_t count = le32(data + 16);
    if (count == 0) return -1;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t entry = kIndexStart + kEntryBytes * i;
        // The count comes from the file, so each entry is checked: entry 2 starts at 20 + 16 * 2 =
        // 52 and needs 68 bytes.
        if (entry + kEntryBytes > size) return -1;
        const uint8_t* e = data + entry;
        uint64_t key_at = key_table + sfo_le16(e);
        if (key_at >= size || !key_matches(data, size, key_at, key)) continue;
        uint64_t value_at = data_table + le32(e + 12);
        if (value_at >= size) return -1;
        uint64_t length = le32(e + 4);
        // A value running past the image is shortened, not refused.
        if (length > size - value_at) length = size - value_at;
        if (length > PARAM_SFO_VALUE_MAX) length = PARAM_SFO_VALUE_MAX;
        std::memcpy(out, data + value_at, length);
        out[length] = 0;
        return 0;
    }
    return -1;
}

int paramsfo_read_string(const char* path, const char* key, char* out) {
    std::FILE* f = host_fs_open(path, "rb");
    if (!f) return -1;
    int64_t size = host_fs_seek(f, 0, 2) ? host_fs_tell(f) : -1;
    if (size < static_cast<int64_t>(PARAM_SFO_MIN_BYTES) ||
        size > static_cast<int64_t>(PARAM_SFO_MAX_BYTES) || !host_fs_seek(f, 0, 0)) {
        std::fclose(f);
        return -1;
    }
    std::vector<uint8_t> image(static_cast<size_t>(size));
    size_t got = std::fread(image.data(), 1, image.size(), f);
    std::fclose(f);
    if (got != image.size()) return -1;
    return paramsfo_find(image.data(), image.size(), key, out);
}
