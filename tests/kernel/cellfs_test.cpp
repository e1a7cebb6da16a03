/*
 * Exercises the guest file-system calls against real files in a host folder, checking both the
 * codes they return and the big-endian values they leave in guest memory. Fixture tests prepare
 * files through the game folder, go through descriptors or path functions, then compare guest
 * memory with what the host disk holds. The device /dev_bdvd maps to the root of that folder and
 * /dev_hdd0 to its hdd subfolder, which is why host checks use those places. The trace tests at
 * the end run in processes of their own, because the library reads its environment settings once.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fs_test_support.h"
#include "host/fs.h"
#include "libs/cellAtrac_fs.h"
#include "libs/cellFs.h"
#include "src/core/calls/game_library.h"

namespace {

// Held as uint32_t because the helpers below keep call results in that type, so comparisons stay
// between unsigned values of one width.
constexpr uint32_t OK = 0;
constexpr uint32_t EAGAIN_ = CELL_EAGAIN, ENOENT_ = CELL_ENOENT, EISDIR_ = CELL_EISDIR, EINVAL_ = CELL_EINVAL;
// The size of the 32-bit guest address space. It serves both as a file offset that no longer fits
// in 32 bits and as the offset from vm_base of the first host byte past guest memory.
constexpr uint64_t kFourGb = 0x100000000ull;

// Google Test builds a new fixture for each test, so each starts with its own game folder and
// guest. The 64-byte scratch block is shared out by offset: descriptors or ids at 0, transfer
// counts at 8, seek positions at 16. A test that makes two calls using the same offset must read
// the first result before the second call.
struct CellFs : testing::Test {
    FsGameFolder game;
    TestGuest g;
    uint32_t out = test_scratch(64);

    // Opens `guest` with `flags`: the descriptor, or 0 with the code in `code`.
    uint32_t open(const std::string& guest, uint32_t flags = 0, uint32_t* code = nullptr) {
        // Returning 0 for failure is unambiguous because real descriptors begin at 3. The out word
        // is read only on success, since after a failure it may still hold an earlier descriptor.
        uint32_t r = call(g, cellFsOpen, {guest_text(guest), flags, out});
        if (code) *code = r;
        return r == OK ? be32_at(out) : 0;
    }
    // The count is read back whatever the call returned, so a caller that expects a failure should
    // look at the code and not at the count.
    uint64_t read(uint32_t fd, uint32_t buffer, uint64_t count, uint32_t* code = nullptr) {
        uint32_t r = call(g, cellFsRead, {fd, buffer, count, out + 8});
        if (code) *code = r;
        return be64_at(out + 8);
    }
    void close(uint32_t fd) { EXPECT_EQ(call(g, cellFsClose, {fd}), OK); }
};

// Each row is opened with its own flags, and only the resulting code is compared. Creation is
// checked afterwards on the host, because a descriptor alone would not show that a file appeared
// under the expected name.
TEST_F(CellFs, OpenAnswersByWhatThePathNames) {
    game.put("PS3_GAME/USRDIR/data/roster.bin", "ROSTER");
    game.put("PS3_GAME/USRDIR/data/Stage01.pak", "STAGE");
    struct Case {
        const char* guest;
        uint32_t flags, code;
    };
    const Case cases[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/data/roster.bin", 0, OK},
        {"/app_home/USRDIR/data/roster.bin", 0, OK},           // PS3_GAME inserted
        {"/dev_bdvd/PS3_GAME/USRDIR/DATA/STAGE01.PAK", 0, OK},   // other case
        {"/dev_bdvd/PS3_GAME/USRDIR/data", 0, EISDIR_},
        {"/dev_bdvd/PS3_GAME/USRDIR/data/missing", 0, ENOENT_},
        {"/dev_bdvd/PS3_GAME/USRDIR/data/made.bin", CELLFS_O_RDWR | CELLFS_O_CREAT, OK},
        {"/dev_bdvd/PS3_GAME/USRDIR/data/made_ro.bin", CELLFS_O_CREAT, OK},
        {"/dev_bdvd/../outside.txt", 0, ENOENT_},                // ".." stops at the device root
        {"/dev_bdvd\\..\\outside.txt", 0, ENOENT_},
        {"/dev_bdvd/PS3_GAME/USRDIR/../USRDIR/./data/roster.bin", 0, OK},
        {"/etc/hostname", 0, ENOENT_},                           // host-absolute text stays below the root
        {"C:\\Windows\\win.ini", 0, ENOENT_},
        {"", 0, EISDIR_},                                         // the root itself
    };
    // Ten characters of device prefix plus 5000 more. The separate code shows that the path was
    // refused for its length; a path cut short and then looked up would give ENOENT.
    std::string long_path = "/dev_bdvd/" + std::string(5000, 'L');
    uint32_t long_code = 0;
    EXPECT_EQ(open(long_path, 0, &long_code), 0u);
    EXPECT_EQ(long_code, uint32_t{CELL_ENAMETOOLONG}) << "a path longer than the library copies";
    // This file really exists one level above the root. Without it the two rows that climb with
    // ".." would give ENOENT even if the climb succeeded, and would prove nothing.
    std::ofstream(game.root.parent_path() / "outside.txt") << "host file";
    for (const Case& c : cases) {
        uint32_t code = 0;
        uint32_t fd = open(c.guest, c.flags, &code);
        EXPECT_EQ(code, c.code) << c.guest;
        // Only rows that opened something hold a descriptor; the failing rows returned 0 and have
        // nothing to give back.
        if (fd) close(fd);
    }
    EXPECT_TRUE(fs::exists(game.root / "PS3_GAME/USRDIR/data/made.bin"));
    // Opened with the create flag but no write access, and the host file must still have been
    // made.
    EXPECT_TRUE(fs::exists(game.root / "PS3_GAME/USRDIR/data/made_ro.bin"));
    // The file lies outside the game folder's root, so the test removes it by hand.
    fs::remove(game.root.parent_path() / "outside.txt");
}

// Follows one ten-byte file through read, seek to the end, end of file and stat, then uses the
// closed descriptor to show how the calls answer bad numbers.
TEST_F(CellFs, ReadsStatsAndEndOfFile) {
    game.put("data/a.bin", "0123456789");
    uint32_t fd = open("/dev_bdvd/data/a.bin");
    ASSERT_NE(fd, 0u);
    uint32_t buf = test_scratch(64);
    EXPECT_EQ(read(fd, buf, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + buf), 4), "0123");
    // Whence 2 counts from the end, so offset 0 lands on 10, the file's length, and the next read
    // has nothing left to return.
    EXPECT_EQ(call(g, cellFsLseek, {fd, 0, 2, out + 16}), OK);
    EXPECT_EQ(be64_at(out + 16), 10u);
    // Starts at 1 so that the OK found below must have come from the read. End of file is a
    // success with a count of 0, not an error.
    uint32_t code = 1;
    EXPECT_EQ(read(fd, buf, 4, &code), 0u) << "end of file";
    EXPECT_EQ(code, OK);
    uint32_t st = test_scratch(CELLFS_STAT_SIZE);
    EXPECT_EQ(call(g, cellFsFstat, {fd, st}), OK);
    // In the stat block the mode is the first word, the 64-bit size sits at offset 36 and the
    // block size at 44. Offset 36 is not a multiple of eight, so the fields are read by byte
    // offset and not through a host struct.
    EXPECT_EQ(be32_at(st), CELLFS_MODE_FILE);
    EXPECT_EQ(be64_at(st + 36), 10u);
    EXPECT_EQ(be64_at(st + 44), CELLFS_STAT_BLOCK);
    EXPECT_EQ(call(g, cellFsStat, {guest_text("/dev_bdvd/data"), st}), OK);
    EXPECT_EQ(be32_at(st), CELLFS_MODE_FOLDER);
    EXPECT_EQ(call(g, cellFsStat, {guest_text("/dev_bdvd/none"), st}), ENOENT_);
    EXPECT_EQ(call(g, cellFsFGetBlockSize, {fd, out + 24, out + 32}), OK);
    EXPECT_EQ(be64_at(out + 24), CELLFS_DEFAULT_BLOCK_SIZE);
    close(fd);
    // The descriptor is 64 bits wide so that ~0ull reaches the handler with the upper half of the
    // register set as well.
    struct Bad {
        void (*handler)(PpuContext*);
        uint64_t fd;
    };
    // The rows cover a descriptor that has been closed, numbers above and below the table's usable
    // range (300 and 2), a register full of ones, and 255, which is a valid number but not open.
    // One argument list serves all the handlers because the descriptor is checked before the rest
    // can matter.
    for (Bad b : {Bad{cellFsRead, fd}, Bad{cellFsWrite, 300}, Bad{cellFsLseek, 2}, Bad{cellFsFstat, ~0ull},
                  Bad{cellFsFGetBlockSize, 255}, Bad{cellFsReaddir, fd}})
        EXPECT_EQ(call(g, b.handler, {b.fd, buf, 4, out}), EAGAIN_) << b.fd;
    // Close is more lenient than the calls above: a number outside the table and a descriptor
    // already closed both return OK. The fixture's close helper therefore cannot detect a double
    // close.
    EXPECT_EQ(call(g, cellFsClose, {300}), OK);
    EXPECT_EQ(call(g, cellFsClose, {fd}), OK) << "closed twice";
}

// Fills the descriptor table to find its limit. Descriptors 3 to 255 give 253 opens, so the 254th
// has no slot and gets EAGAIN.
TEST_F(CellFs, TheTwoHundredFiftyFourthOpenFails) {
    game.put("f.bin", "x");
    std::vector<uint32_t> fds;
    for (int i = 0; i < CELLFS_DESCRIPTORS - CELLFS_FIRST_DESCRIPTOR; i++) fds.push_back(open("/dev_bdvd/f.bin"));
    EXPECT_EQ(fds.front(), 3u);
    EXPECT_EQ(fds.back(), 255u);
    uint32_t code = 0;
    EXPECT_EQ(open("/dev_bdvd/f.bin", 0, &code), 0u);
    EXPECT_EQ(code, EAGAIN_);
    // Folders take their descriptors from the same table as files, so a table filled with files
    // also stops a folder from opening.
    EXPECT_EQ(call(g, cellFsOpendir, {guest_text("/dev_bdvd"), out}), EAGAIN_);
    // Index 7 holds descriptor 10, as numbering starts at 3. Once closed it is the only gap, so
    // the next open must return it. That also leaves the vector accurate for the loop that closes
    // its members.
    close(fds[7]);
    EXPECT_EQ(open("/dev_bdvd/f.bin"), fds[7]) << "the lowest free descriptor";
    for (uint32_t fd : fds) close(fd);
}

// Lists a folder to its end, then makes and removes folders and files, checking the host disk
// after each change.
TEST_F(CellFs, FoldersListMakeAndRemove) {
    game.put("d/one.bin", "1");
    game.put("d/sub/two.bin", "2");
    ASSERT_EQ(call(g, cellFsOpendir, {guest_text("/dev_bdvd/d/"), out}), OK);
    uint32_t dir = be32_at(out), entry = test_scratch(CELLFS_DIRENT_SIZE);
    std::vector<std::string> seen;
    // The bound of eight stops a listing that never ends from hanging the test. The normal way out
    // is a count of 0, which marks the end while the call still returns OK.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(call(g, cellFsReaddir, {dir, entry, out + 8}), OK);
        if (be64_at(out + 8) == 0) break;
        EXPECT_EQ(be64_at(out + 8), CELLFS_DIRENT_SIZE);
        // An entry holds its type in byte 0, the name's length in byte 1 and the zero-terminated
        // name from byte 2. The length must agree with the terminator.
        std::string name(reinterpret_cast<char*>(vm_base + entry + 2));
        EXPECT_EQ(vm_base[entry + 1], name.size());
        // Type 1 is a folder and 2 a file. The type is checked for the two names the test made;
        // other entries may appear in the listing without failing it.
        if (name == "sub" || name == "one.bin") {
            EXPECT_EQ(vm_base[entry], name == "sub" ? 1 : 2) << name;
        }
        seen.push_back(name);
    }
    for (const char* want : {"one.bin", "sub"}) EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
    for (int again = 0; again < 2; again++) {
        // The count is eight bytes at out + 8, so this sets its low half to 7. Reading 0
        // afterwards proves that the call wrote the count and did not leave the old value. The
        // second pass shows that the end of the listing stays the end.
        put_be32(out + 12, 7);
        EXPECT_EQ(call(g, cellFsReaddir, {dir, entry, out + 8}), OK);
        EXPECT_EQ(be64_at(out + 8), 0u) << "after the last entry";
    }
    EXPECT_EQ(call(g, cellFsClosedir, {dir}), OK);
    EXPECT_EQ(call(g, cellFsReaddir, {dir, entry, out + 8}), EAGAIN_);
    EXPECT_EQ(call(g, cellFsOpendir, {guest_text("/dev_bdvd/nothing"), out}), ENOENT_);

    // The path ends in a slash and none of the folders from game downwards exist yet. One call has
    // to make the whole chain, and repeating it below on the finished folder must also succeed.
    EXPECT_EQ(call(g, cellFsMkdir, {guest_text("/dev_hdd0/game/T/USRDIR/save/deep/"), 0777}), OK);
    EXPECT_TRUE(fs::is_directory(game.root / "hdd/game/T/USRDIR/save/deep")) << "missing parents made";
    EXPECT_EQ(call(g, cellFsMkdir, {guest_text("/dev_hdd0/game/T/USRDIR/save/deep"), 0777}), OK) << "exists";
    EXPECT_EQ(call(g, cellFsUnlink, {guest_text("/dev_bdvd/d/one.bin")}), OK);
    EXPECT_FALSE(fs::exists(game.root / "d/one.bin"));
    EXPECT_EQ(call(g, cellFsUnlink, {guest_text("/dev_bdvd/d/one.bin")}), ENOENT_);
    EXPECT_EQ(call(g, cellFsRmdir, {guest_text("/dev_hdd0/game/T/USRDIR/save/deep")}), OK);
    EXPECT_FALSE(fs::exists(game.root / "hdd/game/T/USRDIR/save/deep"));
    EXPECT_EQ(call(g, cellFsRmdir, {guest_text("/dev_hdd0/game/T/USRDIR/save/deep")}), ENOENT_);
}

// The completion is a plain function pointer and cannot capture anything, so it reports through
// these globals. The arguments are stored before the counter rises, so a test that sees the new
// count also sees its arguments.
std::atomic<int> g_done_calls{0};
uint64_t g_done_args[4];
void on_done(PpuContext* ctx) {
    // Guest arguments arrive in registers from r3 upwards: the request, the error, the id and the
    // byte count.
    for (int i = 0; i < 4; i++) g_done_args[i] = ctx->gpr[3 + i];
    g_done_calls++;
}

// The read is asynchronous in its interface only: the completion has already run when the call
// returns. The test therefore needs no waiting and can look at the globals straight away.
TEST_F(CellFs, AsynchronousReadCompletesBeforeItReturns) {
    static PpuHostFunction slot = nullptr;
    // Installed only when nothing else has provided a slot. The variable is static so that the
    // returned pointer stays valid and the lambda needs no capture, which lets it convert to a
    // function pointer.
    if (!ppu_game.tramp_slot) ppu_game.tramp_slot = [] { return &slot; };
    constexpr uint32_t kCode = 0x00F10000;
    ppu_function_insert(kCode, on_done);
    // The callback is passed as a function descriptor, an eight-byte block whose first word is the
    // code address, and not as the code address itself.
    uint32_t opd = test_scratch(8);
    put_be32(opd, kCode);
    game.put("aio.bin", "abcdefgh");
    uint32_t fd = open("/dev_bdvd/aio.bin");
    uint32_t req = test_scratch(32), buf = test_scratch(16);
    put_be32(req + CELLFS_AIO_FD, fd);
    lv2_out_be64(req + CELLFS_AIO_OFFSET, 2);
    put_be32(req + CELLFS_AIO_BUFFER, buf);
    lv2_out_be64(req + CELLFS_AIO_SIZE, 4);
    struct Case {
        uint32_t fd;
        uint64_t error, count;
    };
    // The call returns OK in both cases, and a bad descriptor is reported only through the
    // completion. The error there is ENOENT with a count of 0, whereas the synchronous read
    // answers EAGAIN.
    for (Case c : {Case{fd, 0, 4}, Case{200, ENOENT_, 0}}) {
        put_be32(req + CELLFS_AIO_FD, c.fd);
        int before = g_done_calls;
        EXPECT_EQ(call(g, cellFsAioRead, {req, out, opd}), OK);
        // An assertion, because the argument checks below would otherwise examine values left by
        // the previous round.
        ASSERT_EQ(g_done_calls, before + 1) << "completion ran before the call returned";
        EXPECT_EQ(g_done_args[0], req);
        EXPECT_EQ(g_done_args[1], c.error);
        EXPECT_EQ(g_done_args[2], be32_at(out)) << "the id";
        EXPECT_EQ(g_done_args[3], c.count);
    }
    // Offset 2 and size 4 of "abcdefgh" give "cdef". The failing case ran second with the same
    // buffer, so this also shows that it left the buffer alone.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + buf), 4), "cdef");
    close(fd);
}

// Uses a file just over 4 GB long, so that a size or position cut to 32 bits would show up as a
// small number.
TEST_F(CellFs, SeeksAndSizesPastFourGigabytes) {
    game.put("big.bin", "");
    {
        std::FILE* f = host_fs_open(game.at("big.bin").c_str(), "r+b");
        // The length is set without writing the content. The total is 0x100001000, which would
        // read as 0x1000 if its upper half were lost in a stat.
        ASSERT_TRUE(host_fs_set_length(f, kFourGb + 0x1000));
        std::fclose(f);
    }
    uint32_t fd = open("/dev_bdvd/big.bin");
    uint32_t st = test_scratch(CELLFS_STAT_SIZE);
    EXPECT_EQ(call(g, cellFsFstat, {fd, st}), OK);
    EXPECT_EQ(be64_at(st + 36), kFourGb + 0x1000);
    EXPECT_EQ(call(g, cellFsStat, {guest_text("/dev_bdvd/big.bin"), st}), OK);
    EXPECT_EQ(be64_at(st + 36), kFourGb + 0x1000);
    EXPECT_EQ(call(g, cellFsLseek, {fd, kFourGb + 0x800, 0, out + 16}), OK);
    EXPECT_EQ(be64_at(out + 16), kFourGb + 0x800);
    // Whence 1 is relative to the current position. Moving back 8 GB from 4 GB + 0x800 would end
    // below zero, so the seek is refused and the position must stay where it was.
    EXPECT_EQ(call(g, cellFsLseek, {fd, static_cast<uint64_t>(-(int64_t)kFourGb * 2), 1, out + 16}), EINVAL_);
    EXPECT_EQ(call(g, cellFsLseek, {fd, 0, 1, out + 16}), OK);
    EXPECT_EQ(be64_at(out + 16), kFourGb + 0x800) << "a failed seek leaves the position";
    uint32_t buf = test_scratch(0x1000);
    // The position is 0x800 bytes before the end, so a request for 0x1000 bytes returns only
    // 0x800.
    EXPECT_EQ(read(fd, buf, 0x1000), 0x800u);
    close(fd);
}

// Guest addresses are 32 bits wide but counts are 64, so a buffer near the top could run past
// guest memory. Marker bytes just above 4 GB show whether any call wrote there.
TEST_F(CellFs, CountsStayInsideTheGuestSpace) {
    game.put("many.bin", std::string(4096, 'z'));
    uint32_t fd = open("/dev_bdvd/many.bin");
    constexpr uint32_t kNearTop = 0xFFFFFF00;
    std::memset(vm_base + kFourGb, 0x5A, 16);
    // From 0xFFFFFF00 there are 0x100 bytes left below 4 GB. The file has 4096 bytes to give, so
    // the cut comes from the address space and not from the end of the file.
    EXPECT_EQ(read(fd, kNearTop, ~0ull), 0x100u) << "cut at the top of the guest space";
    EXPECT_EQ(vm_base[kFourGb], 0x5A) << "nothing past 4 GB";
    // Three times 4 GB has a low half of zero, so this count must be limited as a 64-bit value.
    // Only an upper bound is checked, because the file was opened with flags 0.
    EXPECT_EQ(call(g, cellFsWrite, {fd, kNearTop, kFourGb * 3, out + 8}), OK);
    EXPECT_LE(be64_at(out + 8), 0x100u);
    EXPECT_EQ(call(g, cellFsLseek, {fd, 0, 0, 0xFFFFFFFC}), OK) << "an out-value that would pass the top is skipped";
    EXPECT_EQ(vm_base[kFourGb], 0x5A);
    uint32_t top_request = 0xFFFFFFF8;  // its fields past the top read as 0: descriptor 0, no buffer
    // The id pointer is two bytes below the top and an id takes four, so storing it would reach
    // two bytes into the markers.
    EXPECT_EQ(call(g, cellFsAioRead, {top_request, 0xFFFFFFFE, 0}), OK);
    EXPECT_EQ(vm_base[kFourGb], 0x5A) << "an id pointer that would pass the top is skipped";
    close(fd);
    CellAtracFsRead seen{};
    EXPECT_TRUE(cellAtrac_fs_find(kNearTop, &seen)) << "every read is reported to the ATRAC source ring";
    EXPECT_EQ(seen.count, 0x100u);
}

// A read far past the end of a small file commits no more host memory than the bytes that came.
TEST_F(CellFs, AHugeReadOfASmallFileCommitsOnlyWhatCame) {
    // Clearing or touching the whole requested range before reading would commit a gigabyte on the
    // host. Comparing resident memory on either side of the one read exposes that, and 8 MB leaves
    // room for unrelated growth.
    constexpr uint32_t kBuffer = 0x80000000, kHuge = 0x40000000; // 1 GB of guest memory no case uses
    constexpr uint64_t kFewMegabytes = 8 << 20;
    game.put("small.bin", "0123456789");
    uint32_t fd = open("/dev_bdvd/small.bin");
    ASSERT_NE(fd, 0u);
    uint64_t before = host_resident_bytes();
    ASSERT_GT(before, 0u) << "the host reports no resident size";
    uint32_t code = 1;
    EXPECT_EQ(read(fd, kBuffer, kHuge, &code), 10u);
    uint64_t after = host_resident_bytes();
    EXPECT_EQ(code, OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm_base + kBuffer), 10), "0123456789");
    // The values are unsigned, so the difference is taken only when memory grew; a process that
    // shrank would otherwise appear to have grown enormously.
    EXPECT_LT(after > before ? after - before : 0, kFewMegabytes)
        << before << " -> " << after << " bytes resident";
    close(fd);
    host_vm_zero(vm_base + kBuffer, kHuge);
}

// A copy onto its own source, however spelled, leaves it; a copy that fails leaves its target.
TEST_F(CellFs, CopiesNeverDestroyTheirTarget) {
    game.put("hdd/save/record.dat", "the record");
    game.put("hdd/save/backup.dat", "old backup");
    // The utility takes eight argument words. Only the two paths matter here and the other six are
    // filled with zeros.
    auto copy = [](const std::string& from, const std::string& to) {
        return static_cast<uint32_t>(cellFsUtilCopyFile(guest_text(from), guest_text(to), 0, 0, 0, 0, 0, 0));
    };
    // An hour ago: a file the copy wrote, or replaced, would be newer.
    const fs::path record = game.root / "hdd/save/record.dat";
    const auto written = fs::last_write_time(record) - std::chrono::hours(1);
    fs::last_write_time(record, written);
    // One file named three ways: exactly, in another letter case, and through "." and "..". The
    // copy must notice that source and target are the same file, since opening the target for
    // writing first would empty the source.
    for (const char* same :
         {"/dev_hdd0/save/record.dat", "/dev_hdd0/SAVE/Record.DAT", "/dev_hdd0/save/../save/./record.dat"}) {
        EXPECT_EQ(copy("/dev_hdd0/save/record.dat", same), OK) << same;
        EXPECT_EQ(game.get("hdd/save/record.dat"), "the record") << same;
        EXPECT_EQ(fs::last_write_time(record), written) << same << ": the file was written";
    }
    EXPECT_EQ(copy("/dev_hdd0/save/record.dat", "/dev_hdd0/save/backup.dat"), OK);
    EXPECT_EQ(game.get("hdd/save/backup.dat"), "the record");
    // A folder already has the target's name, so the copy cannot replace it. The call must fail
    // and leave the folder in place.
    fs::create_directories(game.root / "hdd/save/folder.dat");
    EXPECT_EQ(copy("/dev_hdd0/save/record.dat", "/dev_hdd0/save/folder.dat"), uint32_t{CELL_ESRCH});
    EXPECT_TRUE(fs::is_directory(game.root / "hdd/save/folder.dat"));
    // The three entries are record.dat, backup.dat and folder.dat. A fourth would be a leftover
    // from one of the copies.
    EXPECT_EQ(std::distance(fs::directory_iterator(game.root / "hdd/save"), fs::directory_iterator{}), 3)
        << "no temporary file left behind";
}

// One thread reads without pause while another opens and closes, so a close often lands near or
// during a read. The read results are ignored, as a closed descriptor is expected; the test is
// that no read touches a stream already released.
TEST_F(CellFs, AReadRacingACloseNeverUsesAFreedStream) {
    game.put("race.bin", std::string(65536, 'r'));
    uint32_t buf = test_scratch(65536);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> fd{0};
    std::thread reader([&] {
        // The reader has its own guest context and its own result block, so the two threads share
        // only the descriptor number, the stop flag and the table under test.
        TestGuest rg(2001);
        uint32_t rout = test_scratch(16);
        while (!stop) call(rg, cellFsRead, {fd.load(), buf, 65536, rout});
    });
    for (int i = 0; i < 200; i++) {
        // A freed descriptor number is handed out again, so the reader may hold a number that now
        // belongs to a newer stream.
        fd = open("/dev_bdvd/race.bin");
        close(fd);
    }
    stop = true;
    reader.join();
}

TEST_F(CellFs, PathFunctionsAndUtilitiesNameTheFilesTheOpenFinds) {
    game.put("hdd/game/T/USRDIR/save/record.dat", "old record");
    game.put("hdd/game/T/USRDIR/save/record.tmp", "new record");
    // Calls a handler directly with eight words, without a guest context. Missing arguments become
    // zero, and a list may hold at most eight values.
    auto row = [](uint64_t (*h)(HLE_ARGS), std::initializer_list<uint64_t> a) {
        uint64_t r[8] = {};
        int i = 0;
        for (uint64_t v : a) r[i++] = v;
        return static_cast<uint32_t>(h(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]));
    };
    const uint32_t tmp = guest_text("/dev_hdd0/game/T/USRDIR/save/record.tmp");
    const uint32_t rec = guest_text("/dev_hdd0/game/T/USRDIR/save/record.dat");
    EXPECT_EQ(row(cellFsRename, {tmp, rec}), OK) << "replaces the old record";
    EXPECT_EQ(game.get("hdd/game/T/USRDIR/save/record.dat"), "new record");
    EXPECT_EQ(row(cellFsRename, {rec, guest_text("/dev_hdd0/game/T/USRDIR/new/deeper/r.dat")}), OK);
    EXPECT_EQ(game.get("hdd/game/T/USRDIR/new/deeper/r.dat"), "new record") << "missing folders made";
    // The record has moved away, so its old name no longer exists as a source. The next row passes
    // a null path, which is reported as EFAULT and not as a missing file.
    EXPECT_EQ(row(cellFsRename, {rec, tmp}), ENOENT_);
    EXPECT_EQ(row(cellFsRename, {0, tmp}), CELL_EFAULT);

    const uint32_t moved = guest_text("/dev_hdd0/game/T/USRDIR/new/deeper/r.dat");
    EXPECT_EQ(row(cellFsUtilExists, {moved}), 1u);
    EXPECT_EQ(row(cellFsUtilExists, {guest_text("/etc/passwd")}), 0u);
    EXPECT_EQ(row(cellFsUtilGetFileSize, {moved, out}), OK);
    EXPECT_EQ(be64_at(out), 10u);
    uint32_t buf = test_scratch(32);
    EXPECT_EQ(row(cellFsUtilReadFile, {moved, buf, 32, out}), OK);
    EXPECT_EQ(be64_at(out), 10u);
    // The buffer still holds "new record" from the read above, so its first four bytes are "new "
    // with the space.
    EXPECT_EQ(row(cellFsUtilWriteFile, {guest_text("/dev_hdd0/w.bin"), buf, 4, out}), OK);
    EXPECT_EQ(game.get("hdd/w.bin"), "new ");
    EXPECT_EQ(row(cellFsUtilCopyFile, {moved, guest_text("/dev_hdd0/c.bin")}), OK);
    EXPECT_EQ(game.get("hdd/c.bin"), "new record");
    fs::create_directories(game.root / "hdd/folder");
    EXPECT_EQ(row(cellFsUtilCopyFile, {moved, guest_text("/dev_hdd0/folder")}), CELL_ESRCH) << "unwritable";
    EXPECT_EQ(game.get("hdd/game/T/USRDIR/new/deeper/r.dat"), "new record") << "source untouched";
    EXPECT_EQ(row(cellFsUtilMkdirAll, {guest_text("/dev_hdd0/m/n/o")}), OK);
    EXPECT_TRUE(fs::is_directory(game.root / "hdd/m/n/o"));
    EXPECT_EQ(row(cellFsUtilMkdirAll, {guest_text("/dev_hdd0/long/" + std::string(1020, 'x'))}), EINVAL_);
    EXPECT_FALSE(fs::exists(game.root / "hdd/long")) << "nothing made";
    // 1023 characters are made; 1024 are the utility's limit.
    std::string deep = "/dev_hdd0/deep";
    // Builds a path of exactly 1023 characters. The 14 of "/dev_hdd0/deep" plus five parts of 201
    // make 1019, and the last part adds a slash and three letters. Keeping parts at 200 letters
    // avoids the usual limit on a single name.
    while (deep.size() + 201 <= 1023)
        deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(1023 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 1023u);
    // The 1024-character path is tried first, while nothing exists under deep, so the next check
    // can show that a refusal makes no part of the chain.
    EXPECT_EQ(row(cellFsUtilMkdirAll, {guest_text(deep + "e")}), EINVAL_);
    EXPECT_FALSE(fs::exists(game.root / "hdd/deep")) << "nothing made";
    EXPECT_EQ(row(cellFsUtilMkdirAll, {guest_text(deep)}), OK);
    // Dropping nine characters removes "/dev_hdd0", and "hdd" takes its place to give the host
    // path.
    EXPECT_TRUE(fs::is_directory(game.root / ("hdd" + deep.substr(9))));
    // Removed a level at a time: the standard library cannot reach a folder so deep on Windows.
    for (std::string level = game.at("hdd" + deep.substr(9)); level != game.at("hdd");
         level.resize(level.rfind('/')))
        EXPECT_TRUE(host_fs_rmdir(level.c_str())) << level;
    EXPECT_EQ(row(cellFsUtilReadFile, {guest_text("/dev_hdd0/none"), buf, 4, out}), ENOENT_);

    // The disc device gives fixed figures even for a folder that does not exist: 0x40000 blocks of
    // 4096 bytes, which is 1 GB.
    EXPECT_EQ(row(cellFsGetFreeSize, {guest_text("/dev_bdvd/no/such/folder"), out, out + 8}), OK);
    EXPECT_EQ(be32_at(out), 4096u);
    EXPECT_EQ(be64_at(out + 8), 0x40000u);
    EXPECT_EQ(row(cellFsGetFreeSize, {guest_text("/dev_hdd0/m"), out, out + 8}), OK);
    uint64_t bytes = 0;
    ASSERT_TRUE(host_fs_free_bytes(game.at("hdd/m").c_str(), &bytes));
    // Free space can change between the two measurements, so they may differ by 65536 blocks, or
    // 256 MB.
    EXPECT_NEAR(static_cast<double>(be64_at(out + 8)), static_cast<double>(bytes / 4096), 65536.0);

    uint32_t fd = open("/dev_hdd0/c.bin", CELLFS_O_RDWR);
    EXPECT_EQ(row(cellFsFtruncate, {fd, 3}), OK) << "the library's own descriptors";
    close(fd);
    EXPECT_EQ(game.get("hdd/c.bin"), "new");
    // A closed descriptor gets EBADF here, while the read, seek and fstat calls answer EAGAIN for
    // one.
    EXPECT_EQ(row(cellFsFtruncate, {fd, 3}), CELL_EBADF);
    EXPECT_EQ(row(cellFsTruncate, {guest_text("/dev_hdd0/c.bin"), 1}), OK);
    EXPECT_EQ(game.get("hdd/c.bin"), "n");
    EXPECT_EQ(row(cellFsTruncate, {0, 1}), CELL_EFAULT);
    EXPECT_EQ(row(cellFsChmod, {guest_text("/dev_hdd0/c.bin"), 0644}), OK);
    EXPECT_EQ(row(cellFs_host_only_row, {guest_text("/dev_hdd0/"), 0x10}), EINVAL_) << "host-string rows";
}

} // namespace

namespace {

// One switch of the library's traces, in a process of its own (settings are read once): the body
// runs on a game folder with roster.bin (8 bytes) and film.usm; stderr must match.
struct TraceCase {
    const char* name;
    TestEnv env;
    const char* stderr_regex[3];  // each checked in a run of its own (a Windows pattern spans one line)
    // Runs inside the isolated process and returns true when its calls behaved. The stderr
    // patterns are checked separately, so a body only needs to make the calls that produce the
    // lines.
    bool (*body)(TestGuest& g, uint32_t out);
};

// Shared by several rows. The second read leaves its count at out + 8 and nothing after it writes
// there, so a caller can still inspect that count once this returns.
bool open_read_stat_close(TestGuest& g, uint32_t out) {
    uint32_t buf = test_scratch(64), st = test_scratch(64);
    ISO_CHECK(call(g, cellFsOpen, {guest_text("/dev_bdvd/roster.bin"), 0, out}) == 0);
    uint32_t fd = be32_at(out);
    ISO_CHECK(call(g, cellFsRead, {fd, buf, 4, out + 8}) == 0 && be64_at(out + 8) == 4);
    ISO_CHECK(call(g, cellFsRead, {fd, buf, 4, out + 8}) == 0);
    ISO_CHECK(call(g, cellFsLseek, {fd, 0, 0, out + 16}) == 0);
    ISO_CHECK(call(g, cellFsFstat, {fd, st}) == 0);
    ISO_CHECK(call(g, cellFsStat, {guest_text("/dev_bdvd/roster.bin"), st}) == 0);
    ISO_CHECK(call(g, cellFsClose, {fd}) == 0);
    return true;
}

// The patterns can name descriptor 3 because each run starts in a new process whose first open
// gets that number. Rows with fewer than three patterns leave null pointers, which the loop skips.
const TraceCase kTraceCases[] = {
    {"caller", {{"FS_CALLER", "1"}},
     {"\\[fs\\] open '/dev_bdvd/roster.bin' -> fd 3  \\(opened by \\?, thread 3000\\)\n",
      "\\[fs\\] lseek fd=3 off=0 whence=0  \\(by \\?\\)\n\\[fs\\] fstat fd=3  \\(by \\?\\)\n"
     "\\[fs\\] close fd=3  \\(by \\?, thread 3000\\)\n"},
     open_read_stat_close},
    {"log", {{"PS3_FSLOG", "1"}},
     {"\\[FSDBG\\] fd=3 raw_nbytes=0x4 clamped=0x4 buf=0x\\w+ fpos_before=0 n=4 eof=0 err=0\n",
      "\\[FSDBG\\] cellFsFstat\\(fd=3\\) -> size=0x8\n\\[fs\\] stat '/dev_bdvd/roster.bin' -> OK \\(size=8\\)\n"},
     open_read_stat_close},
    {"eof_cut", {{"PS3_FSLOG_EOF", "3,4"}},
     {"\\[fs\\] PS3_FSLOG_EOF: fd=3 truncated at 4 bytes\n"},
     [](TestGuest& g, uint32_t out) {
         ISO_CHECK(open_read_stat_close(g, out));
         ISO_CHECK(be64_at(out + 8) == 0);  // the second read began at the cut
         return true;
     }},
    {"fstat_cap", {{"FS_FSTAT_CAP", "0x5"}, {"FS_FSTAT_CAP_PATH", "roster"}},
     {"\\[fs\\] fstat fd=3 size 8 -> capped 5 \\(FS_FSTAT_CAP\\)\n"}, open_read_stat_close},
    {"reads_of_one_descriptor", {{"PS3_FSLOG_READS", "3"}}, {"\\[fsread\\] fd=3 want=4 got=4 pos=4\n"},
     open_read_stat_close},
    {"caller_stack", {{"FS_CALLER", "1"}, {"FS_STACK", "roster"}},
     {"\\[HOSTBT fs-open\\]"},
     open_read_stat_close},
    {"movie", {{"PS3_FSLOG_READS", "9"}, {"PS3_FSLOG_BT", "1"}},
     {"\\[USMBT\\] open '/dev_bdvd/film.usm' -> fd 3\n", "\\[HOSTBT usm-open\\]",
      "\\[USMRD\\] READ usm fd=3 nbytes=4 -> 4 magic=43524944 pos=0 lr=0x00000000\n"},
     [](TestGuest& g, uint32_t out) {
         // The file begins with "CRID", whose bytes 43 52 49 44 are the magic value expected in
         // the read line.
         uint32_t buf = test_scratch(16);
         ISO_CHECK(call(g, cellFsOpen, {guest_text("/dev_bdvd/film.usm"), 0, out}) == 0);
         ISO_CHECK(call(g, cellFsRead, {3, buf, 4, out + 8}) == 0);
         return call(g, cellFsClose, {3}) == 0;
     }},
    {"config_write", {{"PS3_FSLOG_BT", "1"}},
     {"\\[cfgbt\\] write \"config=on\" lr=0x00000000 sp=0x0FE00000\n\\[cfgbt\\]   #0 lr=0x00ABCDEF\n"},
     [](TestGuest& g, uint32_t out) {
         uint32_t text = guest_text("config=on");
         // The word at the stack pointer leads to the next frame at 0x0FE00100, whose saved return
         // address is 16 bytes in, at 0x0FE00110. The zero back link stored last ends the walk, so
         // exactly one numbered frame is expected.
         put_be32(0x0FE00000, 0x0FE00100);  // the back chain: one frame, its saved lr at +16
         put_be32(0x0FE00110, 0x00ABCDEF);
         put_be32(0x0FE00100, 0);
         g.ctx.gpr[1] = 0x0FE00000;
         ISO_CHECK(call(g, cellFsOpen, {guest_text("/dev_hdd0/c.cfg"), CELLFS_O_RDWR | CELLFS_O_CREAT, out}) == 0);
         return call(g, cellFsWrite, {be32_at(out), text, 9, out + 8}) == 0;
     }},
    {"block_size", {{"PS3_FS_BLOCK_SIZE", "0x10000"}}, {""},
     [](TestGuest& g, uint32_t out) {
         ISO_CHECK(call(g, cellFsGetBlockSize, {0, out, out + 8}) == 0);
         return be64_at(out) == 0x10000 && be64_at(out + 8) == 0x10000;
     }},
    {"block_size_zero", {{"PS3_FS_BLOCK_SIZE", "0"}}, {""},
     [](TestGuest& g, uint32_t out) {
         // A block size of zero is not accepted as a setting, and the default is reported instead.
         ISO_CHECK(call(g, cellFsGetBlockSize, {0, out, out + 8}) == 0);
         return be64_at(out + 8) == CELLFS_DEFAULT_BLOCK_SIZE;
     }},
    {"test_delay", {{"PS3_TEST_FS_DELAY", "1:-5"}},
     {"\\[fs\\] TEST: every open/read waits 1 ms \\+ 0 ms per MB \\(PS3_TEST_FS_DELAY\\)\n"}, open_read_stat_close},
};

TEST(CellFsTraces, EachSwitchAddsItsLines) {
    for (const TraceCase& c : kTraceCases)
        for (const char* regex : c.stderr_regex) {
            if (!regex) continue;
            SCOPED_TRACE(c.name);
            // Each pattern gets a fresh process, and the folder, files and guest are made inside
            // it. Guest thread 3000 is the number the caller patterns look for.
            RUN_ISOLATED_MATCHING((c.env), regex, [&] {
                FsGameFolder game;
                game.put("roster.bin", "ROSTER!!");
                game.put("film.usm", "CRID....");
                TestGuest g(3000);
                return c.body(g, test_scratch(64));
            });
        }
}

} // namespace
