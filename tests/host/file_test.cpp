/*
 * Reads a small file of known bytes at chosen offsets and checks that a read crossing or starting
 * past the end fails with a message. Folders and missing paths must be refused at the open, with a
 * reason in the error and the caller's size left alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/file.h"

namespace {

std::string temp_path(const char* what) {
    return testing::TempDir() + "host_file_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
           what;
}

TEST(HostFile, ARegularFileIsReadAtAnyOffsetAndNotPastItsEnd) {
    std::string path = temp_path(".bin");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The byte values wrap at 256, so offset 0x101 (257) holds 1 and offset 259 holds 3.
        for (int i = 0; i < 300; i++)
            std::fputc(i & 0xFF, f);
        std::fclose(f);
    }
    uint64_t size = 0;
    HostFileError error{};
    HostFile* file = host_file_open_read(path.c_str(), &size, &error);
    ASSERT_NE(file, nullptr) << error.text;
    EXPECT_EQ(size, 300u);
    unsigned char got[4] = {};
    EXPECT_TRUE(host_file_read_at(file, 0x101, got, 3, &error));
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 3);
    // Two bytes remain at 298, yet asking for four fails: a short read counts as an error.
    EXPECT_FALSE(host_file_read_at(file, 298, got, 4, &error));
    EXPECT_STREQ(error.text, "the file ends early");
    // Cut to 32 bits this offset would be 0, and the read would succeed.
    EXPECT_FALSE(host_file_read_at(file, 1ull << 40, got, 1, &error));
    EXPECT_STREQ(error.text, "the file ends early");
    host_file_close(file);
}

TEST(HostFile, WhatIsNotARegularFileIsRefusedWithTheReason) {
    std::string folder = temp_path("_folder");
    std::filesystem::create_directories(folder);
    struct Case {
        std::string path;
        const char* reason; // null: the system's own words
    } const cases[] = {{folder, "not a regular file"}, {temp_path("_missing"), nullptr}};
    for (const Case& c : cases) {
        // A marker value, so that a write by the failed open would show.
        uint64_t size = 7;
        HostFileError error{};
        EXPECT_EQ(host_file_open_read(c.path.c_str(), &size, &error), nullptr) << c.path;
        if (c.reason)
            EXPECT_STREQ(error.text, c.reason);
        else
            EXPECT_GT(std::strlen(error.text), 3u);
        EXPECT_EQ(size, 7u);
    }
}

} // namespace
