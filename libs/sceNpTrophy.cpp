/*
 * Keeps the trophy state of up to four contexts in memory and mirrors it to one file per comm id
 * under a storage directory. A guest calls Init, creates a context and a handle, then registers
 * the context, which loads its saved set and reports progress through a guest callback. Queries
 * and unlocks need that registration; an unlock is saved at once, and destroying a context or
 * calling Term saves again. Titles, texts and grades are generated, while unlock flags and times
 * come from the set. Contexts, handles and the init flag are shared globals that Init and Term
 * clear, but the storage directory outlives both.
 */
#include "libs/sceNpTrophy.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "libs/cellFs.h"
#include "libs/cellSysutil.h"
#include "libs/guest_text.h"
#include "libs/hle_args.h"
#include "libs/trophy_file.h"
#include "src/core/calls/game_library.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/kernel/cellfs_path.h"

namespace {

constexpr int kSlots = 5; // contexts and handles 1 to 4
constexpr uint32_t kBannerWidth = 60;
constexpr uint32_t kTitleBytes = 128, kGameTextBytes = 1024, kTrophyTextBytes = 256;
// One bit per trophy id in 32-bit words; TROPHY_IDS has to be a multiple of 32 for the words to
// cover every id.
constexpr uint32_t kFlagWords = TROPHY_IDS / 32;
constexpr uint64_t kDiskSpace = 1048576;
constexpr uint32_t kGradeBronze = 4;
// The grades add up to the total: 1 + 2 + 8 + 21 = 32. Change them together.
constexpr uint32_t kTrophyCount = 32, kPlatinum = 1, kGold = 2, kSilver = 8, kBronze = 21;
// Directory and comm id plus 8 bytes, enough for the slash, ".json" and the terminator, which take
// 7.
constexpr size_t kPathRoom = TROPHY_DIR_MAX + TROPHY_COMM_ID_BYTES + 8;

// in_use marks the slot as taken; registered means that the saved set was loaded and may be
// written back. comm_id also names the file, so it must have passed comm_id_ok.
struct TrophyContext {
    bool in_use, registered;
    char comm_id[TROPHY_COMM_ID_BYTES + 1];
    TrophySet set;
    uint32_t trophy_count;
};

bool g_init = false;
TrophyContext g_trophy_ctx[kSlots];
// A handle carries no data and belongs to no context; any open handle works with any open context.
bool g_handle[kSlots];
char g_dir[TROPHY_DIR_MAX + 1] = "gamedata/trophies"; // TROPHY_DEFAULT_DIR

int32_t s32(uint64_t r) {
    return static_cast<int32_t>(r);
}

// The context of a register, or the code that refuses it.
uint32_t context_of(uint64_t r, TrophyContext** out) {
    // Ids are compared as signed, so 0xFFFFFFFF becomes -1 and fails the lower bound. Slot 0 is
    // not handed out, so id 0 is refused too.
    int32_t id = s32(r);
    if (!g_init) return TROPHY_E_NOT_INIT;
    if (id < 1 || id >= kSlots || !g_trophy_ctx[id].in_use) return TROPHY_E_CONTEXT;
    *out = &g_trophy_ctx[id];
    return 0;
}

// The context is judged before the handle, which decides the code a guest sees when both are bad.
uint32_t context_and_handle(uint64_t ctx, uint64_t handle, TrophyContext** out) {
    uint32_t code = context_of(ctx, out);
    if (code) return code;
    int32_t h = s32(handle);
    return h >= 1 && h < kSlots && g_handle[h] ? 0 : TROPHY_E_HANDLE;
}

// The gate for queries and unlocks: init, context, handle and then registration, with the first
// failure returned. The context pointer may be used only when the result is 0.
uint32_t registered(uint64_t ctx, uint64_t handle, TrophyContext** out) {
    uint32_t code = context_and_handle(ctx, handle, out);
    return code ? code : (*out)->registered ? 0 : TROPHY_E_NOT_REGISTERED;
}

// The comm id ends within its record and names a file: letters, digits, '_' and '-' only.
bool comm_id_ok(const char* id) {
    if (!*id) return false;
    for (const char* p = id; *p; p++) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// A failed write is only logged. Callers go on and report success, with the set still held in
// memory.
void save(const TrophyContext& c) {
    char path[kPathRoom];
    if (!trophy_file_path(path, sizeof path, g_dir, c.comm_id) || !trophy_file_write(g_dir, path, c.set))
        std::printf("[sceNpTrophy] WARNING: Could not save trophies to %s/%s.json\n", g_dir, c.comm_id);
}

// A callback arrives as a descriptor address, not a code address. It passes when the descriptor
// can be read and its code address belongs to a known function; testing this first avoids a guest
// call to nowhere.
bool callable(uint32_t opd) {
    uint32_t code = 0, toc = 0;
    return opd && ppu_read_opd(opd, "sceNpTrophy", &code, &toc) && ppu_function_lookup(code);
}

// Adding the flags gives a count only while each of them is 0 or 1.
uint32_t unlocked_count(const TrophyContext& c) {
    uint32_t n = 0;
    for (uint8_t u : c.set.unlocked)
        n += u;
    return n;
}

// A big-endian record built on the host, then copied whole into guest memory.
struct Record {
    // Sized for the game details and reused for the smaller records, so a size given to put must
    // not exceed it. The zero fill means that fields nobody sets reach the guest as 0.
    uint8_t bytes[TROPHY_GAME_DETAILS_SIZE] = {};
    void be32(uint32_t at, uint32_t v) {
        // Highest byte first: 0x01020304 is stored as 01 02 03 04, whatever the host's byte order.
        for (int i = 0; i < 4; i++)
            bytes[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void be64(uint32_t at, uint64_t v) {
        be32(at, static_cast<uint32_t>(v >> 32));
        be32(at + 4, static_cast<uint32_t>(v));
    }
    void text(uint32_t at, uint32_t room, const char* s) {
        text_copy(reinterpret_cast<char*>(bytes + at), room, s);
    }
    void put(uint32_t addr, uint32_t size) const { std::memcpy(vm_base + addr, bytes, size); }
};

void clear_all() {
    for (TrophyContext& c : g_trophy_ctx)
        c = {};
    for (bool& h : g_handle)
        h = false;
}

} // namespace

// Drops everything without saving, unlike Term, and puts the default directory back.
void np_trophy_reset() {
    g_init = false;
    clear_all();
    text_copy(g_dir, sizeof g_dir, TROPHY_DEFAULT_DIR);
}

uint64_t sceNpTrophySetStoragePath(HLE_ARGS) {
    uint32_t at = hle_u32(r3);
    // A null path counts as success and leaves the directory as it was.
    if (!at) return 0;
    // A guest path, mapped as the file library maps its own; a host path that does not fit whole
    // is refused rather than cut.
    char guest[CELLFS_PATH_MAX + 1], host[CELLFS_MAP_PATH_MAX];
    guest_read_text(at, guest, sizeof guest);
    // Mapping must succeed before host is measured. Init is not required here, so a guest can
    // choose the directory first; later loads and saves use the new one, even for contexts already
    // open.
    if (cellfs_map_path(host, guest) != FS_PATH_OK || std::strlen(host) > TROPHY_DIR_MAX) return TROPHY_E_ARG;
    text_copy(g_dir, sizeof g_dir, host);
    return 0;
}

uint64_t sceNpTrophyInit(HLE_ARGS) {
    std::printf("[sceNpTrophy] Init()\n");
    if (g_init) return TROPHY_E_ALREADY_INIT;
    clear_all();
    g_init = true;
    return 0;
}

uint64_t sceNpTrophyTerm(HLE_ARGS) {
    std::printf("[sceNpTrophy] Term()\n");
    if (!g_init) return TROPHY_E_NOT_INIT;
    // Only registered contexts are saved. One that was not registered has not loaded its file, and
    // writing its empty set would erase the stored trophies.
    for (const TrophyContext& c : g_trophy_ctx)
        if (c.in_use && c.registered) save(c);
    clear_all();
    g_init = false;
    return 0;
}

uint64_t sceNpTrophyCreateContext(HLE_ARGS) {
    if (!g_init) return TROPHY_E_NOT_INIT;
    uint32_t out = hle_u32(r3), id_at = hle_u32(r4);
    if (!hle_record_ok(out, 4) || !hle_record_ok(id_at, TROPHY_COMM_ID_BYTES)) return TROPHY_E_ARG;
    char id[TROPHY_COMM_ID_BYTES + 1] = {};
    std::memcpy(id, vm_base + id_at, TROPHY_COMM_ID_BYTES);
    // The buffer has one byte more than the record, so strlen stops even without a terminator in
    // the guest's data. A length equal to the full record means that the terminator was missing,
    // and the id is refused.
    if (std::strlen(id) >= TROPHY_COMM_ID_BYTES || !comm_id_ok(id)) return TROPHY_E_ARG;
    int slot = 1;
    // The search starts at 1 and takes the lowest free slot, so the id of a destroyed context is
    // soon used again.
    while (slot < kSlots && g_trophy_ctx[slot].in_use)
        slot++;
    if (slot == kSlots) return TROPHY_E_NO_SLOT;
    TrophyContext& c = g_trophy_ctx[slot];
    c = {};
    c.in_use = true;
    text_copy(c.comm_id, sizeof c.comm_id, id);
    c.trophy_count = TROPHY_IDS;
    hle_store_be32(out, static_cast<uint32_t>(slot));
    std::printf("[sceNpTrophy] CreateContext(commId=\"%s\") -> ctx=%d\n", c.comm_id, slot);
    return 0;
}

uint64_t sceNpTrophyDestroyContext(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = context_of(r3, &c)) return code;
    // Saving must come before the reset, which wipes both the set and the comm id.
    if (c->registered) save(*c);
    *c = {};
    std::printf("[sceNpTrophy] DestroyContext(ctx=%d)\n", s32(r3));
    return 0;
}

uint64_t sceNpTrophyCreateHandle(HLE_ARGS) {
    if (!g_init) return TROPHY_E_NOT_INIT;
    uint32_t out = hle_u32(r3);
    if (!hle_record_ok(out, 4)) return TROPHY_E_ARG;
    int h = 1;
    while (h < kSlots && g_handle[h])
        h++;
    if (h == kSlots) return TROPHY_E_NO_SLOT;
    g_handle[h] = true;
    hle_store_be32(out, static_cast<uint32_t>(h));
    std::printf("[sceNpTrophy] CreateHandle() -> handle=%d\n", h);
    return 0;
}

uint64_t sceNpTrophyDestroyHandle(HLE_ARGS) {
    if (!g_init) return TROPHY_E_NOT_INIT;
    int32_t h = s32(r3);
    if (h < 1 || h >= kSlots || !g_handle[h]) return TROPHY_E_HANDLE;
    g_handle[h] = false;
    std::printf("[sceNpTrophy] DestroyHandle(handle=%d)\n", h);
    return 0;
}

uint64_t sceNpTrophyRegisterContext(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = context_and_handle(r3, r4, &c)) return code;
    uint32_t cb = hle_u32(r5), arg = hle_u32(r6);
    // A second registration is refused before the file is read, so it cannot replace unlocks held
    // in memory.
    if (c->registered) return TROPHY_E_REGISTERED;
    if (!cb) return TROPHY_E_ARG;
    if (!callable(cb)) return TROPHY_E_NO_CALL;
    char path[kPathRoom];
    // The set is loaded before registered is raised. The result of the read is not checked, so a
    // first run without a file goes on as well.
    if (trophy_file_path(path, sizeof path, g_dir, c->comm_id)) {
        trophy_file_read(path, &c->set);
        std::printf("[sceNpTrophy] Loaded trophy data from %s\n", path);
    }
    // Raised before the callback runs, so the guest can already query or unlock trophies from
    // inside it.
    c->registered = true;
    std::printf("[sceNpTrophy] RegisterContext(ctx=%d, handle=%d, statusCb=0x%08X, arg=0x%08X) -> loaded "
                "saved data\n",
                s32(r3), s32(r4), cb, arg);
    // This first status is delivered at once, on the calling guest's time; the final one below is
    // queued and arrives after this function has returned. Both pass the context id, the status
    // and, as fifth argument, the guest's own arg.
    guest_call(cb, static_cast<uint32_t>(s32(r3)), TROPHY_STATUS_INSTALLED, 0, 0, arg, 0, 0, 0);
    // The callback may have closed the context or the handle.
    if (uint32_t code = context_and_handle(r3, r4, &c)) return code;
    const uint64_t args[SYSUTIL_CALL_ARGS] = {
        static_cast<uint32_t>(s32(r3)), TROPHY_STATUS_DONE, 0, 0, arg, 0, 0, 0};
    // If the queue takes no more calls, the guest would wait for a final status that does not
    // come. The registration is withdrawn so that the call can be repeated.
    if (cellSysutilQueueGuestCallbackArgs(cb, args) != 0) {
        c->registered = false;
        return TROPHY_E_NO_SLOT;
    }
    return 0;
}

uint64_t sceNpTrophyGetRequiredDiskSpace(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = context_and_handle(r3, r4, &c)) return code;
    if (!hle_record_ok(hle_u32(r5), 8)) return TROPHY_E_ARG;
    // A fixed 1 MiB, independent of the context and of the space free on the host.
    hle_store_be64(hle_u32(r5), kDiskSpace);
    std::printf("[sceNpTrophy] GetRequiredDiskSpace(ctx=%d) -> 1MB\n", s32(r3));
    return 0;
}

uint64_t sceNpTrophyGetGameInfo(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = registered(r3, r4, &c)) return code;
    uint32_t details = hle_u32(r5), data = hle_u32(r6);
    // Both outputs are optional, but a nonzero address that fails its check refuses the call
    // before either record is written.
    if ((details && !hle_record_ok(details, TROPHY_GAME_DETAILS_SIZE)) ||
        (data && !hle_record_ok(data, TROPHY_GAME_DATA_SIZE)))
        return TROPHY_E_ARG;
    if (details) {
        Record r;
        // The order of this array is the record's layout: five words at 0, 4, 8, 12 and 16, so the
        // total comes first and bronze last. The title then starts at 20 and the description at
        // 148, ending at 1172.
        const uint32_t counts[] = {kTrophyCount, kPlatinum, kGold, kSilver, kBronze};
        for (uint32_t i = 0; i < 5; i++)
            r.be32(4 * i, counts[i]);
        r.text(20, kTitleBytes, "PS3 Game");
        r.text(20 + kTitleBytes, kGameTextBytes, "Trophy set");
        r.put(details, TROPHY_GAME_DETAILS_SIZE);
    }
    if (data) {
        Record r;
        uint32_t n = unlocked_count(*c);
        // The unlocked total goes to 0 and 16, the offsets that hold the total and the bronze
        // count in the details. This agrees with GetTrophyInfo, which grades every trophy bronze.
        r.be32(0, n);
        r.be32(16, n);
        r.put(data, TROPHY_GAME_DATA_SIZE);
    }
    std::printf("[sceNpTrophy] GetGameInfo(ctx=%d)\n", s32(r3));
    return 0;
}

uint64_t sceNpTrophyGetTrophyInfo(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = registered(r3, r4, &c)) return code;
    int32_t id = s32(r5);
    uint32_t details = hle_u32(r6), data = hle_u32(r7);
    if (id < 0 || id >= static_cast<int32_t>(TROPHY_IDS)) return TROPHY_E_ARG;
    if ((details && !hle_record_ok(details, TROPHY_DETAILS_SIZE)) ||
        (data && !hle_record_ok(data, TROPHY_DATA_SIZE)))
        return TROPHY_E_ARG;
    if (details) {
        Record r;
        char text[kTrophyTextBytes];
        // The id is at 0, the grade at 4, the title at 8 and the description at 136, which ends at
        // 392. The texts are made from the id: 5 gives "Trophy 5".
        r.be32(0, static_cast<uint32_t>(id));
        r.be32(4, kGradeBronze);
        std::snprintf(text, sizeof text, "Trophy %d", id);
        r.text(8, kTitleBytes, text);
        std::snprintf(text, sizeof text, "Trophy #%d description", id);
        r.text(8 + kTitleBytes, kTrophyTextBytes, text);
        r.put(details, TROPHY_DETAILS_SIZE);
    }
    if (data) {
        Record r;
        // A locked trophy reports time 0, whatever the loaded set holds for it.
        r.be64(0, c->set.unlocked[id] ? c->set.timestamps[id] : 0);
        r.be32(8, static_cast<uint32_t>(id));
        r.bytes[12] = c->set.unlocked[id];
        r.put(data, TROPHY_DATA_SIZE);
    }
    return 0;
}

uint64_t sceNpTrophyUnlockTrophy(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = registered(r3, r4, &c)) return code;
    int32_t id = s32(r5);
    uint32_t platinum = hle_u32(r6);
    if (id < 0 || id >= static_cast<int32_t>(TROPHY_IDS)) return TROPHY_E_ARG;
    if (platinum && !hle_record_ok(platinum, 4)) return TROPHY_E_ARG;
    // Refusing a repeat keeps the time of the first unlock and avoids another save.
    if (c->set.unlocked[id]) return TROPHY_E_UNLOCKED;
    c->set.unlocked[id] = 1;
    c->set.timestamps[id] = static_cast<uint64_t>(std::time(nullptr));
    char stars[kBannerWidth + 1];
    std::memset(stars, '*', kBannerWidth);
    stars[kBannerWidth] = 0;
    std::printf("%s\n", stars);
    std::printf("*  TROPHY UNLOCKED!  Trophy #%d                            \n", id);
    std::printf("*  Context: %d  CommId: %s                                 \n", s32(r3), c->comm_id);
    std::printf("%s\n", stars);
    // Written at once, so the unlock does not depend on the guest reaching Term or DestroyContext.
    save(*c);
    // All bits set is -1 as a signed id: no platinum trophy is reported as earned by this unlock.
    if (platinum) hle_store_be32(platinum, 0xFFFFFFFFu);
    return 0;
}

uint64_t sceNpTrophyGetTrophyUnlockState(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = registered(r3, r4, &c)) return code;
    uint32_t flags = hle_u32(r5), count = hle_u32(r6);
    if (!hle_record_ok(flags, 4 * kFlagWords) || !hle_record_ok(count, 4)) return TROPHY_E_ARG;
    for (uint32_t w = 0; w < kFlagWords; w++) {
        uint32_t bits = 0;
        // Trophy ids fill the words from the lowest bit: id 37 is bit 5 of word 1, since 32 * 1 +
        // 5 = 37. Each finished word is then stored big-endian.
        for (uint32_t b = 0; b < 32; b++)
            if (c->set.unlocked[32 * w + b]) bits |= 1u << b;
        hle_store_be32(flags + 4 * w, bits);
    }
    // The count is the number of ids covered by the flags, not the number unlocked.
    hle_store_be32(count, TROPHY_IDS);
    return 0;
}

uint64_t sceNpTrophyGetGameProgress(HLE_ARGS) {
    TrophyContext* c = nullptr;
    if (uint32_t code = registered(r3, r4, &c)) return code;
    if (!hle_record_ok(hle_u32(r5), 4)) return TROPHY_E_ARG;
    // Multiplying before dividing keeps the fraction from vanishing. The result is rounded down,
    // so 100 appears only when every id is unlocked. The base is TROPHY_IDS, not the 32 that
    // GetGameInfo reports.
    uint32_t percent = unlocked_count(*c) * 100 / TROPHY_IDS;
    hle_store_be32(hle_u32(r5), percent);
    std::printf("[sceNpTrophy] GetGameProgress(ctx=%d) -> %d%%\n", s32(r3), static_cast<int>(percent));
    return 0;
}
