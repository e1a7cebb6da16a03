/*
 * Checks how a program's file is found: which paths count as absolute, what is left of one PATH
 * entry, and the order in which folders are tried. The first two tests run tables of inputs and
 * results. The others hand program_search a ProgramSearch and FakeFiles::probe, so the answers
 * come from the fake's own fields and not from a disk. Because the fake logs each path it is asked
 * about, a test can also show that a folder was not tried.
 */
#include <gtest/gtest.h>

#include "host/program_search.h"
#include "tests/host/program_probe_fake.h"

namespace {

struct AbsoluteCase {
    std::u16string path;
    bool absolute;
};

TEST(ProgramSearch, AbsolutePathsAreDriveRootedOrUnc) {
    const AbsoluteCase cases[] = {
        {u"C:\\Python", true},
        {u"c:/Python", true},
        {u"\\\\server\\share", true},
        {u"\\\\?\\C:\\x", true},
        {u"C:", false},
        {u"C:Python", false},
        {u"\\Python", false},
        {u"/Python", false},
        {u"Python", false},
        {u".\\Python", false},
        {u"\\\\", false},
        {u"\\\\\\x", false},
        {u"", false},
        {u"1:\\x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(program_path_is_absolute(c.path), c.absolute) << test_u8(c.path);
}

struct EntryCase {
    std::u16string entry, taken;
};

TEST(ProgramSearch, PathEntriesLoseTheirQuotesAndUnusableOnesAreEmpty) {
    // Quotes come off only as a pair round the whole entry; an open or inner one empties it. The
    // last case gives its length, 6, because a string built without it would end at the NUL as the
    // usable C:\P.
    const EntryCase cases[] = {
        {u"C:\\Py", u"C:\\Py"},
        {u"\"C:\\Program Files\\Py\"", u"C:\\Program Files\\Py"},
        {u"C:\\Py\\", u"C:\\Py\\"},
        {u"", u""},
        {u"\"\"", u""},
        {u"\"", u""},
        {u"relative\\py", u""},
        {u"\"relative\\py\"", u""},
        {u"C:\\P\"y", u""},
        {u"\"C:\\Py", u""},
        {std::u16string(u"C:\\P\0y", 6), u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::u16string(program_path_entry(c.entry)), c.taken) << test_u8(c.entry);
}

TEST(ProgramSearch, OwnFolderThenSystemThenPathInOrder) {
    FakeFiles files;
    ProgramSearch search{u"D:\\Game\\", u"C:\\Windows\\system32", u"E:\\One;F:\\Two", 32767};
    std::u16string found;
    EXPECT_FALSE(program_search(search, u"p.exe", FakeFiles::probe, &files, &found));
    EXPECT_TRUE(found.empty());
    const std::vector<std::u16string> order = {u"D:\\Game\\p.exe", u"C:\\Windows\\system32\\p.exe",
                                               u"E:\\One\\p.exe", u"F:\\Two\\p.exe"};
    EXPECT_EQ(files.probed, order);

    // The log is not cleared between searches, so the order is compared above, before further
    // searches add to it.
    files.kinds[u"F:\\Two\\p.exe"] = ProgramFileKind::file;
    // A directory of the right name must not end the search.
    files.kinds[u"E:\\One\\p.exe"] = ProgramFileKind::directory;
    ASSERT_TRUE(program_search(search, u"p.exe", FakeFiles::probe, &files, &found));
    EXPECT_EQ(found, u"F:\\Two\\p.exe");
    files.kinds[u"C:\\Windows\\system32\\p.exe"] = ProgramFileKind::file;
    ASSERT_TRUE(program_search(search, u"p.exe", FakeFiles::probe, &files, &found));
    EXPECT_EQ(found, u"C:\\Windows\\system32\\p.exe");
}

TEST(ProgramSearch, NeverLooksInARelativeFolder) {
    FakeFiles files;
    ProgramSearch search{u"", u"system32", u";.;..\\up;\\rooted;C:drive;\"\";", 32767};
    std::u16string found;
    EXPECT_FALSE(program_search(search, u"p.exe", FakeFiles::probe, &files, &found));
    EXPECT_TRUE(files.probed.empty()) << test_u8(files.probed.empty() ? u"" : files.probed[0]);
}

TEST(ProgramSearch, AJoinedPathThatDoesNotFitIsSkipped) {
    // "C:\" + n letters + "\p.exe": n + 9 characters and the terminator.
    const size_t capacity = 64;
    // With capacity 64, `fits` has 54 letters and joins to 63 characters plus the terminator;
    // `over` has 55 and needs 65.
    std::u16string fits = u"C:\\" + std::u16string(capacity - 1 - 9, u'a');
    std::u16string over = u"C:\\" + std::u16string(capacity - 9, u'b');
    FakeFiles files;
    files.all_files_below = u"C:\\";
    // The overlong folder comes first and would also count as a file, so only skipping it leads to
    // `fits`; the single probe shows it was dropped unasked.
    std::u16string path_text = over + u";" + fits;
    ProgramSearch search{u"", u"", path_text, capacity};
    std::u16string found;
    ASSERT_TRUE(program_search(search, u"p.exe", FakeFiles::probe, &files, &found));
    EXPECT_EQ(found, fits + u"\\p.exe");
    EXPECT_EQ(found.size() + 1, capacity);
    EXPECT_EQ(files.probed.size(), 1u);
}

} // namespace
