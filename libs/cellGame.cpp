// cellGame's strings, content root and folder checks.
#include "libs/cellGame.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/fs.h"
#include "libs/dir_chain.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/param_sfo.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"

namespace {

// Keeps one shared record of the title's strings, its content root and the folder last checked,
// and answers the boot, data, permit and create calls from it. The strings start as defaults and
// are replaced from a PARAM.SFO or by the setters. BootCheck and DataCheck note a folder name and
// whether the content is on disc; ContentPermit and CreateGameData then turn that state into guest
// paths and host folders, so a check has to come first for its choice to count. The funcStat call
// instead fills fixed blocks in guest memory, runs the guest's callback and reads its result back.
constexpr size_t kIdMax = 63, kTitleMax = 255, kVersionMax = 15, kPathMax = 127, kDirNameOut = 31;
// 2^41 bytes divided by 1024 is 2^31 KB, one more than kMostKb, so this is the first byte count
// whose KB value no longer fits a positive signed 32-bit word.
constexpr uint64_t kKb = 1024, kManyKbBytes = 1ull << 41;
constexpr uint32_t kMostKb = 0x7FFFFFFF;
// The funcStat block's fields past the get block's start.
constexpr uint32_t kStatUsrdirText = 0x02520447; // odd, as the console has it
constexpr uint32_t kStatTitleText = 0x02520880;
constexpr uint32_t kStatSizeWords = 0x02520BBC;
constexpr size_t kStatPathMax = 95, kStatTitleMax = 127, kStatDirMax = 9, kStatAppVersionMax = 5;
// Offsets from GAME_STAT_TAIL. The folder name starts at 0 with at most 9 characters, which keeps
// it clear of the version at 12; the version's 5 characters end before the zero word at 24.
constexpr uint32_t kStatAppVersionAt = 12, kStatZeroAt = 24;

// Each array has one byte more than its longest text, for the terminator. The initial values are
// what callers see until something replaces them.
struct GameStrings {
    char title_id[kIdMax + 1] = "BLES00000";
    char title[kTitleMax + 1] = "Unknown Title";
    char version[kVersionMax + 1] = "01.00";
    char system_version[kVersionMax + 1] = "00.0000";
    char app_version[kVersionMax + 1] = "01.00";
    // Used when neither the environment nor the boot root names a folder. It is relative, so it
    // depends on the process's working directory.
    char content_root[kPathMax + 1] = "./gamedata/dev_hdd0/game";
    // Once true, the environment and the boot root are no longer consulted;
    // cellGame_set_content_path sets it too.
    bool root_resolved = false;
    // Host paths built by BootCheck and empty until then. ContentPermit makes these folders when
    // the content is not on disc.
    char boot_game[kPathMax + 1] = "";
    char boot_usrdir[kPathMax + 1] = "";
    // The title id after BootCheck, or the name accepted by the latest DataCheck. While it is
    // empty, CreateGameData falls back to the title id.
    char data_dir[kIdMax + 1] = "";
    bool from_disc = false;
};
GameStrings g_game;
// Held while content_root and root_resolved are written. The other fields of g_game are not
// covered by it.
std::mutex g_root_lock;

void resolve_root() {
    // The flag is tested under the lock, so of two threads arriving first one resolves the root
    // and the other sees it finished.
    std::lock_guard<std::mutex> hold(g_root_lock);
    if (g_game.root_resolved) return;
    const char* hdd0 = env_get("PS3_HDD0_ROOT");
    const char* vfs = boot_vfs_root;
    // The environment wins over the boot root. An empty value counts as unset, and a boot root of
    // "." is passed over so that the default stays.
    if (hdd0 && *hdd0)
        std::snprintf(g_game.content_root, sizeof g_game.content_root, "%s/game", hdd0);
    else if (vfs && *vfs && std::strcmp(vfs, ".") != 0)
        std::snprintf(g_game.content_root, sizeof g_game.content_root, "%s/game", vfs);
    // Later code joins names with '/', so backslashes are turned first: a PS3_HDD0_ROOT of
    // D:\ps3\hdd0 ends as D:/ps3/hdd0/game.
    for (char* c = g_game.content_root; *c; c++)
        if (*c == '\\') *c = '/';
    g_game.root_resolved = true;
    std::printf("[cellGame] content root (host /dev_hdd0/game): %s\n", g_game.content_root);
}

bool is_dir(const std::string& path) {
    HostFsStat st;
    return host_fs_stat(path.c_str(), &st) && st.is_dir;
}

void write_size(uint32_t size) {
    // The record is three big-endian words, 12 bytes, and a pointer that fails the check skips
    // them all. DataCheck later overwrites the second word with 0 when the folder is missing.
    if (!hle_record_ok(size, 12)) return;
    hle_store_be32(size, cellGame_free_space_kb());
    hle_store_be32(size + 4, 0xFFFFFFFF);
    hle_store_be32(size + 8, 0);
}

// fmt must hold exactly one %s, which takes name. The result is cut to kPathMax characters before
// it goes to the guest.
void write_path(uint32_t at, const char* fmt, const char* name) {
    char text[kPathMax + 1];
    std::snprintf(text, sizeof text, fmt, name);
    guest_write_text(at, text, kPathMax);
}

} // namespace

void cellGame_init_from_paramsfo(const char* path) {
    char value[PARAM_SFO_VALUE_MAX + 1];
    // A failed read and an empty value are treated alike: the id already held stays.
    if (paramsfo_read_string(path, "TITLE_ID", value) == 0 && value[0]) {
        text_copy(g_game.title_id, sizeof g_game.title_id, value);
        std::printf("[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", path, g_game.title_id);
    } else {
        std::printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", path, g_game.title_id);
    }
    // The remaining keys share one rule: a missing or empty key leaves its field as it was.
    // Without APP_VER, for example, app_version stays "01.00".
    struct {
        const char* key;
        char* into;
        size_t cap;
    } const rest[] = {{"TITLE", g_game.title, sizeof g_game.title},
                      {"VERSION", g_game.version, sizeof g_game.version},
                      {"PS3_SYSTEM_VER", g_game.system_version, sizeof g_game.system_version},
                      {"APP_VER", g_game.app_version, sizeof g_game.app_version}};
    for (const auto& r : rest)
        if (paramsfo_read_string(path, r.key, value) == 0 && value[0]) text_copy(r.into, r.cap, value);
}

void cellGame_set_title_id(const char* id) {
    if (id) text_copy(g_game.title_id, sizeof g_game.title_id, id);
}
void cellGame_set_title(const char* title) {
    if (title) text_copy(g_game.title, sizeof g_game.title, title);
}
void cellGame_set_content_path(const char* folder) {
    if (!folder) return;
    // The folder is taken as given, with no "/game" added. Marking the root resolved under the
    // same lock keeps a later resolve_root from replacing it.
    std::lock_guard<std::mutex> hold(g_root_lock);
    text_copy(g_game.content_root, sizeof g_game.content_root, folder);
    g_game.root_resolved = true;
}
const char* cellGame_get_title_id() {
    // Points into the shared record, so the text changes under the caller when the id is set
    // again.
    return g_game.title_id;
}
const char* cellGame_get_title() {
    return g_game.title;
}
const char* cellGame_content_root() {
    resolve_root();
    return g_game.content_root;
}

// Linux has no drive roots: a missing folder asks its nearest existing parent instead.
uint32_t cellGame_free_space_kb() {
    // An empty root means the working directory.
    std::string path = *cellGame_content_root() ? g_game.content_root : ".";
    // Climbs until a path exists: "./gamedata/dev_hdd0/game" falls back to "./gamedata/dev_hdd0",
    // then "./gamedata", then ".". Each pass shortens the path or gives up, so the loop ends.
    for (;;) {
        uint64_t bytes = 0;
        HostFsStat st;
        if (host_fs_stat(path.c_str(), &st)) {
            if (!host_fs_free_bytes(path.c_str(), &bytes)) return 0;
            // Saturates instead of wrapping: 2^41 bytes gives 0x7FFFFFFF, the same as 2^41 - 1
            // bytes does by division.
            return bytes >= kManyKbBytes ? kMostKb : static_cast<uint32_t>(bytes / kKb);
        }
        // Drops trailing separators so that the cut below removes a real name. The size test keeps
        // a lone "/" whole.
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
            path.pop_back();
        size_t cut = path.find_last_of("/\\");
        // A bare relative name has "." as its parent; if "." itself was the path that failed,
        // nothing is left to ask.
        if (cut == std::string::npos) {
            if (path == ".") return 0;
            path = std::string(1, '.');
        } else if (cut == 0) {
            // "/x" climbs to "/", while "/" itself has no parent and ends the search with 0.
            if (path.size() == 1) return 0;
            path = path.substr(0, 1);
        } else {
            path.resize(cut);
        }
    }
}

uint64_t cellGameBootCheck(HLE_ARGS) {
    uint32_t type = hle_u32(r3), attributes = hle_u32(r4), size = hle_u32(r5), dir = hle_u32(r6);
    std::printf("[cellGame] BootCheck()\n");
    const char* root = cellGame_content_root();
    // With the defaults these become "./gamedata/dev_hdd0/game/BLES00000" and the same with
    // "/USRDIR".
    std::snprintf(g_game.boot_game, sizeof g_game.boot_game, "%s/%s", root, g_game.title_id);
    std::snprintf(g_game.boot_usrdir, sizeof g_game.boot_usrdir, "%s/%s/USRDIR", root, g_game.title_id);
    // Each output pointer is checked by itself, so a bad one loses its own value and the rest are
    // still written.
    if (hle_record_ok(type, 4)) hle_store_be32(type, GAME_TYPE_DISC);
    if (hle_record_ok(attributes, 4)) hle_store_be32(attributes, 0);
    write_size(size);
    guest_write_text(dir, g_game.title_id, kDirNameOut);
    // Makes the next ContentPermit answer the disc paths, unless a DataCheck in between changes
    // the flag.
    g_game.from_disc = true;
    text_copy(g_game.data_dir, sizeof g_game.data_dir, g_game.title_id);
    std::printf("[cellGame] BootCheck: type=%u, titleId='%s'\n", GAME_TYPE_DISC, g_game.title_id);
    return 0;
}

// A dirName that would leave the content root is refused before anything is noted for it.
uint64_t cellGameDataCheck(HLE_ARGS) {
    uint32_t type = hle_u32(r3), dir = hle_u32(r4), size = hle_u32(r5);
    char name[kIdMax + 1];
    // Here type is a plain value, and a zero dirName stands for the title's own folder.
    if (dir)
        guest_read_text(dir, name, sizeof name);
    else
        text_copy(name, sizeof name, g_game.title_id);
    std::printf("[cellGame] DataCheck(type=%u, dir='%s')\n", type, name);
    if (!dir_name_is_leaf(name)) {
        std::printf("[cellGame] DataCheck: refused dir '%s' (not a folder name)\n", name);
        return GAME_E_PARAM;
    }
    // Noted before the folder is looked for, so after GAME_DATA_NONE a CreateGameData call makes
    // the folder that was asked about.
    g_game.from_disc = type == GAME_TYPE_DISC;
    text_copy(g_game.data_dir, sizeof g_game.data_dir, name);
    const char* root = cellGame_content_root();
    write_size(size);
    // Disc content succeeds without a look at the host folder.
    if (type == GAME_TYPE_DISC) return 0;
    if (is_dir(std::string(root) + "/" + name)) return 0;
    // Replaces the 0xFFFFFFFF from write_size: a folder that does not exist has size 0.
    if (hle_record_ok(size, 12)) hle_store_be32(size + 4, 0);
    return GAME_DATA_NONE;
}

uint64_t cellGameContentPermit(HLE_ARGS) {
    uint32_t info = hle_u32(r3), usrdir = hle_u32(r4);
    std::printf("[cellGame] ContentPermit() -> %s\n", g_game.from_disc ? "/dev_bdvd/PS3_GAME" : "game-data dir");
    if (!g_game.from_disc) {
        dir_chain_make(g_game.boot_game, kPathMax);
        dir_chain_make(g_game.boot_usrdir, kPathMax);
        std::string data =
            std::string(boot_vfs_root ? boot_vfs_root : ".") + "/game/" + g_game.data_dir + "/USRDIR";
        dir_chain_make(data.c_str(), kPathMax);
    }
    if (g_game.from_disc) {
        // Disc content has fixed guest paths that do not depend on the title id or the noted
        // folder.
        guest_write_text(info, "/dev_bdvd/PS3_GAME", kPathMax);
        guest_write_text(usrdir, "/dev_bdvd/PS3_GAME/USRDIR", kPathMax);
    } else {
        write_path(info, "/dev_hdd0/game/%s", g_game.data_dir);
        write_path(usrdir, "/dev_hdd0/game/%s/USRDIR", g_game.data_dir);
    }
    return 0;
}

uint64_t cellGameCreateGameData(HLE_ARGS) {
    uint32_t init = hle_u32(r3), info = hle_u32(r4), usrdir = hle_u32(r5);
    std::printf("[cellGame] CreateGameData()\n");
    // The init pointer is tested for null and its contents are not read.
    if (!init) return GAME_E_PARAM;
    const char* name = g_game.data_dir[0] ? g_game.data_dir : g_game.title_id;
    std::string folder = std::string(cellGame_content_root()) + "/" + name;
    dir_chain_make(folder.c_str(), kPathMax);
    dir_chain_make((folder + "/USRDIR").c_str(), kPathMax);
    // The guest receives its own /dev_hdd0 path, not the host folder made above.
    write_path(info, "/dev_hdd0/game/%s", name);
    write_path(usrdir, "/dev_hdd0/game/%s/USRDIR", name);
    return 0;
}

int32_t cellGame_func_stat(const char* name, uint32_t version, const char* dir, uint32_t func_stat) {
    std::printf("[cellGame] %s(version=%u dir='%s' funcStat=0x%08X)\n", name, version, dir, func_stat);
    // Clears 3136 bytes (0xC40), which covers the result word and the starts of the get and set
    // blocks. A callback that writes no result therefore reads back as 0.
    std::memset(vm_base + GAME_STAT_SCRATCH, 0, GAME_STAT_SCRATCH_BYTES);
    char text[kStatPathMax + 1];
    hle_store_be32(GAME_STAT_GET, cellGame_free_space_kb());
    hle_store_be32(GAME_STAT_GET + 4, 0);
    std::snprintf(text, sizeof text, "/dev_hdd0/game/%s", dir);
    guest_write_text(GAME_STAT_GET + 8, text, kStatPathMax);
    std::snprintf(text, sizeof text, "/dev_hdd0/game/%s/USRDIR", dir);
    guest_write_text(kStatUsrdirText, text, kStatPathMax);
    guest_write_text(kStatTitleText, g_game.title, kStatTitleMax);
    hle_store_be32(kStatSizeWords, 0xFFFFFFFF);
    hle_store_be32(kStatSizeWords + 4, 0);
    // Nine characters hold an id such as "BLES00000" exactly; a longer folder name is cut here,
    // though the paths above carry more of it.
    guest_write_text(GAME_STAT_TAIL, dir, kStatDirMax);
    guest_write_text(GAME_STAT_TAIL + kStatAppVersionAt, g_game.app_version, kStatAppVersionMax);
    hle_store_be32(GAME_STAT_TAIL + kStatZeroAt, 0);
    // The callback gets the result, get and set blocks as its first three arguments. It must have
    // returned before the result word is read.
    guest_call(func_stat, GAME_STAT_SCRATCH, GAME_STAT_GET, GAME_STAT_SET, 0, 0, 0, 0, 0);
    // The signed cast lets callers test for failure with "< 0".
    int32_t result = static_cast<int32_t>(vm_read32(GAME_STAT_SCRATCH));
    std::printf("[cellGame] %s: funcStat returned result=%d\n", name, result);
    return result;
}

// Parameter ids: 0..21 the title, then the title id and the three version strings.
bool game_param_slot(uint32_t id, char** text, size_t* cap) {
    constexpr uint32_t kLastTitleId = 21;
    struct Slot {
        uint32_t id;
        char* text;
        size_t cap;
    } const slots[] = {{100, g_game.title_id, sizeof g_game.title_id},
                       {101, g_game.version, sizeof g_game.version},
                       {105, g_game.system_version, sizeof g_game.system_version},
                       {106, g_game.app_version, sizeof g_game.app_version}};
    // All 22 ids share one buffer, so a title set through id 5 is also what id 0 reads. Negative
    // guest ids arrive as large unsigned numbers and match nothing.
    if (id <= kLastTitleId) {
        *text = g_game.title, *cap = sizeof g_game.title;
        return true;
    }
    // cap includes the terminator. The slots are the live fields, so a new id 100 also changes the
    // folder name that later checks use. When no id matches, the outputs are left untouched.
    for (const Slot& s : slots)
        if (s.id == id) {
            *text = s.text, *cap = s.cap;
            return true;
        }
    return false;
}
