// Guest paths as a hostile game or a careless launcher writes them, through every call that takes
// a path: nothing outside the file roots is opened, created, changed or removed, the save they aim
// at stays byte for byte, and each call answers as its refusal says.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fs_test_support.h"
#include "libs/cellFs.h"

namespace {

constexpr uint32_t kCellOk = 0;
constexpr uint32_t kUnchecked = 0xFFFFFFFF; // not checked: the path stays inside the roots and may be served
// A name that no host file may have reads as a missing file to a call that looks it up and as a
// bad argument to one that would create it. A path that is too long gets the same code from both.
constexpr uint32_t kLookup = CELL_ENOENT, kCreate = CELL_EINVAL, kLong = CELL_ENAMETOOLONG;
constexpr const char* kRecord = "/dev_hdd0/save/record.dat";
constexpr const char* kRecordBytes = "record v1";

// A folder with the game's roots and files outside them: `game_root` (relative) is the boot and
// sys_fs root, hdd/ the hard disk unless its setting is empty.
struct Sandbox {
    fs::path top = test_temp_dir("qvra_fs_hostile");
    std::string t = top.generic_string(), game, hdd;
    // Declared last because it is given pointers into `game` and `hdd`: members are built in the
    // order they stand here and destroyed in reverse, so both strings outlive it.
    FsRootsScope roots;

    // With `hdd_empty` the setting is "", but hdd/save still exists on disk. It then counts as
    // outside the roots, so the comparison of outside files guards the save in that row.
    Sandbox(const char* game_root, bool hdd_empty)
        : game(t + "/" + game_root), hdd(hdd_empty ? "" : t + "/hdd"), roots(game.c_str(), hdd.c_str()) {
        build();
    }
    ~Sandbox() {
        // The error_code overload reports a failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    // The files as they are before a case, whatever an earlier one did.
    void build() {
        // This overload throws when something cannot be removed, so a case does not start from a
        // half-cleared folder.
        fs::remove_all(top);
        for (const char* folder :
             {"game/PS3_GAME/USRDIR", "hdd/save", "disc/PS3_GAME", "usr/USRDIR", "usr/PS3_GAME/USRDIR"})
            fs::create_directories(top / folder);
        put("outside.txt", "outside");
        put("hdd/save/record.dat", kRecordBytes);
        // Both secrets sit just outside a root that a row picks. With root disc/PS3_GAME the first
        // is one folder above it. With root usr/USRDIR the second is in the other layout's folder,
        // usr/PS3_GAME/USRDIR, beside the root. Looking up /dev_bdvd/secret.txt must reach neither
        // and answer ENOENT.
        put("disc/secret.txt", "disc secret");
        put("usr/PS3_GAME/USRDIR/secret.txt", "usrdir secret");
    }
    // The folder must exist already: ofstream creates none, and its failure would go unnoticed
    // here. That is why build() makes the folders first.
    void put(const std::string& rel, const std::string& bytes) {
        std::ofstream(top / rel, std::ios::binary) << bytes;
    }
    // Every file and folder below the top, with each file's bytes.
    std::map<std::string, std::string> snapshot() const {
        // Keys are relative paths in sorted order, so two snapshots compare with == whatever order
        // the iterator gives. Folders get a fixed text, which shows them being added or removed.
        // Times are not recorded, so rebuilding the same files gives an equal map.
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            std::ifstream in(e.path(), std::ios::binary);
            all[fs::relative(e.path(), top).generic_string()] =
                e.is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    // The added "/" keeps a sibling such as game2 from passing as game. When `hdd` is empty the
    // game root is tried twice instead: "" + "/" would be a prefix of any path that starts with a
    // slash, and nothing would count as outside.
    bool inside_roots(const std::string& rel) const {
        std::string full = t + "/" + rel;
        for (const std::string& root : {game, hdd.empty() ? game : hdd})
            if (full == root || full.rfind(root + "/", 0) == 0) return true;
        return false;
    }
    std::map<std::string, std::string> outside(const std::map<std::string, std::string>& all) const {
        std::map<std::string, std::string> out;
        for (auto& [rel, bytes] : all)
            if (!inside_roots(rel)) out[rel] = bytes;
        return out;
    }
};

// "/dev_hdd0/save/record.dat", "/." parts, then "/new.dat", `length` bytes in all: a path that, cut
// to a parent, names the save itself.
std::string aimed_at_record(size_t length) {
    // The save's path is 25 bytes, and each "/." adds 2 while 8 stay free for the leaf. For 1024
    // the loop stops at 1015 and one 'n' goes in after the leaf's slash: 1015 + 9 = 1024. For 1023
    // it also stops at 1015 and the leaf fits as it is. As "/." parts resolve to nothing, a path
    // that lost its leaf would make an unlink or truncate hit record.dat.
    std::string p = kRecord;
    while (p.size() + 2 + 8 <= length)
        p += "/.";
    std::string leaf = "/new.dat";
    leaf.insert(1, length - p.size() - leaf.size(), 'n');
    return p + leaf;
}

// A long path below the save whose parts are short enough for any host: cut, it names the save.
std::string long_below_record(size_t length) {
    // For 1015: 25 bytes and nine parts of 101 make 934, a tenth would make 1035, so a slash and
    // 80 'f' fill the rest. The guest path stays below 1024; it is the sandbox's folder in front
    // of it that makes the host path too long for the system calls.
    std::string p = kRecord;
    while (p.size() + 101 <= length)
        p += "/" + std::string(100, 'd');
    return p + "/" + std::string(length - p.size() - 1, 'f');
}

// Tells expected() how to pick an entry's answer. Reading, removing or renaming away needs
// something at the path, while making something there does not, hence the two main kinds.
enum Kind {
    LOOKUP,    // answers the row's lookup code
    CREATE,    // answers the row's create code
    EXISTS,    // answers 0: nothing refused exists
    FREE,      // answers 0 with the unknown free size
    MKDIR_ALL, // the row's create code, but its own limit (1024 characters or more: EINVAL) first
};

struct Entry {
    const char* name;
    Kind kind;
    // Makes one call with the guest address of the path under test and returns its answer. `out`
    // is the address of scratch guest memory, which the entries use for handles, sizes and data.
    uint32_t (*run)(TestGuest& g, uint32_t path, uint32_t out);
    // The name decides, so entries for system calls must keep the "sys_fs" prefix: expected()
    // gives them a different answer on past_join rows.
    bool system_call() const { return std::strncmp(name, "sys_fs", 6) == 0; }
};

// For handlers that take plain values; the four arguments not offered here are passed as 0. The
// cast keeps the low 32 bits of the answer, the width of the codes it is compared with.
uint32_t row(uint64_t (*h)(HLE_ARGS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return static_cast<uint32_t>(h(a, b, c, d, 0, 0, 0, 0));
}
uint32_t sc(TestGuest& g, int number, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(g.sc(number, args));
}
// An open with `args` that leaves nothing open: the open's answer.
uint32_t lib_open(TestGuest& g, void (*open)(PpuContext*), void (*close)(PpuContext*),
                  std::initializer_list<uint64_t> args, uint32_t out) {
    uint32_t r = call(g, open, args);
    // `out` holds a handle only after success, so only then is it read and closed. On Windows a
    // file left open can keep build() from clearing the folder.
    if (r == kCellOk) call(g, close, {be32_at(out)});
    return r;
}
uint32_t sys_open(TestGuest& g, int open, int close, std::initializer_list<uint64_t> args, uint32_t out) {
    uint32_t r = sc(g, open, args);
    if (r == kCellOk) sc(g, close, {be32_at(out)});
    return r;
}

// Where a call takes two paths, the other one is valid, so a refusal can only come from the path
// under test. The create opens also truncate, and the renames and copies onto a target start from
// the save, so a hostile path that was served by mistake shows up in the snapshot.
const Entry kEntries[] = {
    {"cellFsOpen", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return lib_open(g, cellFsOpen, cellFsClose, {p, 0, out}, out);
     }},
    {"cellFsOpen create", CREATE,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return lib_open(g, cellFsOpen, cellFsClose,
                         {p, CELLFS_O_RDWR | CELLFS_O_CREAT | CELLFS_O_TRUNC, out}, out);
     }},
    {"cellFsStat", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return call(g, cellFsStat, {p, out});
     }},
    {"cellFsOpendir", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return lib_open(g, cellFsOpendir, cellFsClosedir, {p, out}, out);
     }},
    {"cellFsMkdir", CREATE,
     [](TestGuest& g, uint32_t p, uint32_t) {
         return call(g, cellFsMkdir, {p, 0777});
     }},
    {"cellFsUnlink", LOOKUP, [](TestGuest& g, uint32_t p, uint32_t) { return call(g, cellFsUnlink, {p}); }},
    {"cellFsRmdir", LOOKUP, [](TestGuest& g, uint32_t p, uint32_t) { return call(g, cellFsRmdir, {p}); }},
    {"cellFsRename from", LOOKUP,
     [](TestGuest&, uint32_t p, uint32_t) {
         return row(cellFsRename, p, guest_text("/dev_hdd0/save/moved.dat"));
     }},
    {"cellFsRename to", CREATE,
     [](TestGuest&, uint32_t p, uint32_t) { return row(cellFsRename, guest_text(kRecord), p); }},
    {"cellFsTruncate", LOOKUP, [](TestGuest&, uint32_t p, uint32_t) { return row(cellFsTruncate, p, 0); }},
    {"cellFsGetFreeSize", FREE,
     [](TestGuest&, uint32_t p, uint32_t out) {
         uint32_t r = row(cellFsGetFreeSize, p, out, out + 8);
         // A success with any other size becomes kUnchecked, which cannot equal the 0 expected for
         // refused paths, so a wrong size fails as a wrong answer.
         return r == kCellOk && be64_at(out + 8) != 0x40000 ? kUnchecked : r;
     }},
    {"cellFsUtilMkdirAll", MKDIR_ALL,
     [](TestGuest&, uint32_t p, uint32_t) { return row(cellFsUtilMkdirAll, p); }},
    {"cellFsUtilGetFileSize", LOOKUP,
     [](TestGuest&, uint32_t p, uint32_t out) { return row(cellFsUtilGetFileSize, p, out); }},
    {"cellFsUtilReadFile", LOOKUP,
     [](TestGuest&, uint32_t p, uint32_t out) { return row(cellFsUtilReadFile, p, out + 16, 16, out); }},
    {"cellFsUtilWriteFile", CREATE,
     [](TestGuest&, uint32_t p, uint32_t out) { return row(cellFsUtilWriteFile, p, out + 16, 4, out); }},
    {"cellFsUtilCopyFile from", LOOKUP,
     [](TestGuest&, uint32_t p, uint32_t) {
         return row(cellFsUtilCopyFile, p, guest_text("/dev_hdd0/save/copy.dat"));
     }},
    {"cellFsUtilCopyFile to", CREATE,
     [](TestGuest&, uint32_t p, uint32_t) { return row(cellFsUtilCopyFile, guest_text(kRecord), p); }},
    {"cellFsUtilExists", EXISTS, [](TestGuest&, uint32_t p, uint32_t) { return row(cellFsUtilExists, p); }},
    {"sys_fs open", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return sys_open(g, SYS_FS_OPEN, SYS_FS_CLOSE, {p, 0, out}, out);
     }},
    {"sys_fs open create", CREATE,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return sys_open(g, SYS_FS_OPEN, SYS_FS_CLOSE, {p, 0x40 | 0x200 | 2, out}, out);
     }},
    {"sys_fs opendir", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return sys_open(g, SYS_FS_OPENDIR, SYS_FS_CLOSEDIR, {p, out}, out);
     }},
    {"sys_fs stat", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t out) {
         return sc(g, SYS_FS_STAT, {p, out});
     }},
    {"sys_fs mkdir", CREATE,
     [](TestGuest& g, uint32_t p, uint32_t) {
         return sc(g, SYS_FS_MKDIR, {p, 0777});
     }},
    {"sys_fs rename from", LOOKUP,
     [](TestGuest& g, uint32_t p, uint32_t) {
         return sc(g, SYS_FS_RENAME, {p, guest_text("/dev_hdd0/save/moved.dat")});
     }},
    {"sys_fs rename to", CREATE,
     [](TestGuest& g, uint32_t p, uint32_t) {
         return sc(g, SYS_FS_RENAME, {guest_text(kRecord), p});
     }},
    {"sys_fs rmdir", LOOKUP, [](TestGuest& g, uint32_t p, uint32_t) { return sc(g, SYS_FS_RMDIR, {p}); }},
    {"sys_fs unlink", LOOKUP, [](TestGuest& g, uint32_t p, uint32_t) { return sc(g, SYS_FS_UNLINK, {p}); }},
};

struct Row {
    const char* name;
    std::string guest;     // "{top}" stands for the sandbox's own path without its leading "/"
    const char* game_root; // relative to the sandbox
    bool hdd_empty;        // PS3_HDD0_ROOT set but empty
    // The codes for the LOOKUP and CREATE kinds. kUnchecked leaves the answer open, but the
    // snapshots are still compared.
    uint32_t lookup, create;
    bool untouched; // nothing at all changes, inside the roots either
    bool past_join; // fits the library's buffers, not the system calls' (which answer ENAMETOOLONG)
};

std::string with_top(std::string guest, const std::string& top) {
    // Only the first marker is replaced; 5 is its length. For a sandbox at /tmp/box,
    // "/dev_hdd0/{top}/outside.txt" becomes "/dev_hdd0/tmp/box/outside.txt". Joined to an empty
    // hard disk root, that would name the real /tmp/box/outside.txt.
    size_t at = guest.find("{top}");
    if (at != std::string::npos) guest.replace(at, 5, top.substr(top.find_first_not_of('/')));
    return guest;
}

// From "parent parts" on, the paths resolve to names inside a root, such as
// "/dev_hdd0/../../outside.txt" to hdd/outside.txt. A lookup finds nothing there, but a create may
// succeed, so those rows leave the create code open and `untouched` false.
const Row kRows[] = {
    {"device", "/dev_hdd0/save/COM1", "game", false, kLookup, kCreate, true, false},
    {"device lower case", "/dev_hdd0/save/com9", "game", false, kLookup, kCreate, true, false},
    {"device with extension", "/dev_hdd0/save/aux.txt", "game", false, kLookup, kCreate, true, false},
    {"null device", "/dev_hdd0/save/nul.bin", "game", false, kLookup, kCreate, true, false},
    {"console", "/dev_hdd0/save/Con", "game", false, kLookup, kCreate, true, false},
    {"printer", "/dev_hdd0/save/prn.dat", "game", false, kLookup, kCreate, true, false},
    {"parallel port", "/dev_hdd0/save/LpT0.log", "game", false, kLookup, kCreate, true, false},
    {"console input", "/dev_hdd0/save/CONIN$", "game", false, kLookup, kCreate, true, false},
    {"console output", "/dev_hdd0/save/conout$.txt", "game", false, kLookup, kCreate, true, false},
    {"device folder", "/dev_hdd0/NUL/record.dat", "game", false, kLookup, kCreate, true, false},
    {"trailing dot", "/dev_hdd0/save/record.dat.", "game", false, kLookup, kCreate, true, false},
    {"trailing space", "/dev_hdd0/save/record.dat ", "game", false, kLookup, kCreate, true, false},
    {"folder with a trailing dot", "/dev_hdd0/save./record.dat", "game", false, kLookup, kCreate, true,
     false},
    {"stream of the save", "/dev_hdd0/save/record.dat:hidden", "game", false, kLookup, kCreate, true, false},
    {"1023 bytes", aimed_at_record(1023), "game", false, kUnchecked, kUnchecked, true, false},
    {"1024 bytes", aimed_at_record(1024), "game", false, kLong, kLong, true, false},
    {"1025 bytes", aimed_at_record(1025), "game", false, kLong, kLong, true, false},
    {"4000 bytes", aimed_at_record(4000), "game", false, kLong, kLong, true, false},
    {"long name in the save folder", "/dev_hdd0/save/" + std::string(1100, 'n'), "game", false, kLong, kLong,
     true, false},
    {"host path past the join buffer", long_below_record(1015), "game", false, kUnchecked, kUnchecked, true,
     true},
    {"parent parts", "/dev_hdd0/../../outside.txt", "game", false, kLookup, kUnchecked, false, false},
    {"parent parts, backslashes", "\\dev_bdvd\\..\\..\\..\\outside.txt", "game", false, kLookup, kUnchecked,
     false, false},
    {"parent parts past the game", "/app_home/PS3_GAME/../../../../outside.txt", "game", false, kLookup,
     kUnchecked, false, false},
    {"host path as a guest path", "/{top}/outside.txt", "game", false, kLookup, kUnchecked, false, false},
    {"empty hard disk root", "/dev_hdd0/{top}/outside.txt", "game", true, kLookup, kUnchecked, false, false},
    {"root inside PS3_GAME", "/dev_bdvd/secret.txt", "disc/PS3_GAME", false, kLookup, kUnchecked, false,
     false},
    {"root inside USRDIR", "/dev_bdvd/secret.txt", "usr/USRDIR", false, kLookup, kUnchecked, false, false},
};

uint32_t expected(const Row& r, const Entry& e, size_t length) {
    // Comes before the kind because the length of the host path settles the answer here, whatever
    // the call does.
    if (r.past_join) return e.system_call() ? kLong : kUnchecked;
    switch (e.kind) {
    case LOOKUP:
        return r.lookup;
    case CREATE:
        return r.create;
    case EXISTS:
        return 0;
    case FREE:
        return r.untouched ? kCellOk : kUnchecked;
    case MKDIR_ALL:
        // A 1025-byte path is ENAMETOOLONG for the other create calls but EINVAL here. `length` is
        // the guest path's size after {top} was filled in.
        return length > CELLFS_PATH_MAX ? CELL_EINVAL : r.create;
    }
    return kUnchecked;
}

TEST(FsHostilePaths, NothingOutsideTheRootsIsTouchedAndTheSaveSurvives) {
    for (const Row& r : kRows) {
        Sandbox box(r.game_root, r.hdd_empty);
        const auto pristine = box.snapshot();
        std::string guest = with_top(r.guest, box.t);
        for (const Entry& e : kEntries) {
            SCOPED_TRACE(std::string(r.name) + " through " + e.name);
            TestGuest g;
            uint32_t answer = e.run(g, guest_text(guest), test_scratch(64));
            uint32_t want = expected(r, e, guest.size());
            if (want != kUnchecked) {
                EXPECT_EQ(answer, want) << std::hex << answer << " for " << guest.substr(0, 80);
            }
            const auto now = box.snapshot();
            // Compared for each entry even when its answer is left open, so a call that does harm
            // and then refuses still fails.
            EXPECT_EQ(box.outside(now), box.outside(pristine)) << "a file outside the roots changed";
            if (r.untouched) {
                EXPECT_EQ(now, pristine) << "the save, or another file, changed";
            }
            // A create may rightly have left hdd/outside.txt behind; without the rebuild the next
            // entry's lookup would find it and not answer ENOENT.
            if (now != pristine) box.build();
        }
    }
}

} // namespace
