/*
 * Checks SHA-1 against known digests and import IDs against known values. sha1_hex feeds the same
 * data in pieces of a chosen size, so a digest that depended on the split would show. The ID tests
 * hash names through lv2_nid_from_name and hle_nid_from_name, which must agree, and then compare
 * the result with constants in the title namespace.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/core/hle/hle_nid.h"
#include "src/core/hle/sha1.h"
#include "title/game/system.h"

namespace {

std::string sha1_hex(const std::string& data, size_t chunk) {
    Sha1 s;
    sha1_init(&s);
    // min trims the last piece to what is left. Empty data makes no update call at all, and chunk
    // must not be 0 or the loop would never advance.
    for (size_t at = 0; at < data.size(); at += chunk)
        sha1_update(&s, data.data() + at, std::min(chunk, data.size() - at));
    uint8_t d[SHA1_DIGEST_BYTES];
    sha1_final(&s, d);
    std::string hex;
    for (uint8_t b : d)
        hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
}

TEST(Sha1, KnownDigestsWhateverTheChunking) {
    struct {
        std::string data;
        const char* digest;
    } const cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
        {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
    };
    // SHA-1 works on 64-byte blocks: 1 and 7 leave partial blocks between calls, and 1 << 20
    // passes even the million-byte string in one.
    for (const auto& c : cases)
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20})
            EXPECT_EQ(sha1_hex(c.data, chunk), c.digest) << c.data.size() << " bytes in chunks of " << chunk;
}

TEST(Nid, FirstFourDigestBytesOfNameAndSuffixLittleEndian) {
    struct {
        const char* name;
        uint32_t nid;
    } const cases[] = {
        {"cellGcmSetFlip", 0xDC09357E},
        {"sys_process_exit", 0xE6F2C1E7},
        {"cellAdecQueryAttr", 0x7E4A4A49},
        {"cellSaveDataListAutoLoad", 0x21425307},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lv2_nid_from_name(c.name), c.nid) << c.name;
        EXPECT_EQ(hle_nid_from_name(c.name), c.nid) << c.name;
        // Swapped, 0xDC09357E would be 0x7E3509DC.
        EXPECT_NE(__builtin_bswap32(lv2_nid_from_name(c.name)), c.nid) << c.name << ": read big-endian";
    }
}

// The stand-in title carries its imports' NIDs as constants, as translated code does.
TEST(Nid, TheStandInTitlesImportsAreNamedByTheRule) {
    EXPECT_EQ(lv2_nid_from_name("sys_process_exit"), title::NID_sys_process_exit);
    EXPECT_EQ(lv2_nid_from_name("sys_process_getpid"), title::NID_sys_process_getpid);
    EXPECT_EQ(lv2_nid_from_name("cellSysmoduleLoadModule"), title::NID_cellSysmoduleLoadModule);
}

} // namespace
