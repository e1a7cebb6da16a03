// What the title asks of the system library before its frame loop: its main thread's TLS block,
// its move list on the guest heap, its fighters' names built with the string functions, and the
// result line formatted and printed by the guest printf.
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"

namespace title {

namespace {

constexpr uint32_t kMoveBytes = 4;
constexpr uint32_t kFirstMoves = 4, kAllMoves = 8, kKeptMoves = 2;
constexpr uint32_t kTextRoom = 64;
constexpr uint32_t kLineCut = 40;
constexpr uint32_t kRound = 3, kSeed = 0xC0FFEE, kScoreWidth = 6, kScore = 1250;

uint32_t call(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(library_call(ctx, nid_of(name), args));
}

// A text the title keeps in guest memory, on the heap.
uint32_t guest_text(PpuContext* ctx, const char* text) {
    uint32_t at = call(ctx, "_sys_malloc", {kTextRoom});
    if (at) write_guest_bytes(at, text, static_cast<uint32_t>(std::strlen(text)) + 1);
    return at;
}

uint32_t move_code(uint32_t i) { return 0x4D560000 | i; }  // "MV" and the move's number

bool moves_kept(uint32_t list, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        if (vm_read32(list + kMoveBytes * i) != move_code(i)) return false;
    return true;
}

bool set_up_tls(PpuContext* ctx) {
    uint32_t r = call(ctx, "sys_initialize_tls", {0, kTlsTemplate, kTlsFileSize, kTlsMemSize});
    return r == 0 && low(ctx->gpr[13]) == kTlsBlockPointer && vm_read32(kTlsBlock) == kTlsSeed &&
           vm_read32(kTlsBlock + kTlsMemSize - 4) == 0;
}

// The move list grows from four moves to eight and shrinks to two; each step keeps what fits.
bool build_move_list(PpuContext* ctx) {
    uint32_t list = call(ctx, "_sys_malloc", {kFirstMoves * kMoveBytes});
    if (!list) return false;
    for (uint32_t i = 0; i < kFirstMoves; i++) vm_write32(list + kMoveBytes * i, move_code(i));
    uint32_t grown = call(ctx, "_sys_realloc", {list, kAllMoves * kMoveBytes});
    if (!grown || !moves_kept(grown, kFirstMoves)) return false;
    for (uint32_t i = kFirstMoves; i < kAllMoves; i++) vm_write32(grown + kMoveBytes * i, move_code(i));
    uint32_t shrunk = call(ctx, "_sys_realloc", {grown, kKeptMoves * kMoveBytes});
    bool ok = shrunk && moves_kept(shrunk, kKeptMoves);
    call(ctx, "_sys_free", {shrunk});
    return ok;
}

// "Kestrel vs Morrow", put together the way the game's menus do it.
uint32_t name_fighters(PpuContext* ctx, bool* ok) {
    uint32_t names = call(ctx, "_sys_malloc", {kTextRoom});
    uint32_t first = guest_text(ctx, "Kestrel"), versus = guest_text(ctx, " vs "), second = guest_text(ctx, "Morrow");
    uint32_t whole = guest_text(ctx, "Kestrel vs Morrow");
    *ok = names && first && versus && second && whole && call(ctx, "_sys_strcpy", {names, first}) == names &&
          call(ctx, "_sys_strcat", {names, versus}) == 0 && call(ctx, "_sys_strcat", {names, second}) == 0 &&
          call(ctx, "_sys_strlen", {names}) == 17 && call(ctx, "_sys_strcmp", {names, whole}) == 0 &&
          call(ctx, "_sys_strncmp", {names, first, 7}) == 0 && call(ctx, "_sys_toupper", {'k'}) == 'K';
    return names;
}

// The line is cut to its buffer; the guest printf returns the whole length all the same.
bool print_result_line(PpuContext* ctx, uint32_t names) {
    const char* format = "%s: round %d, seed %08x, score %*d";
    uint32_t guest_format = guest_text(ctx, format), line = call(ctx, "_sys_malloc", {kTextRoom});
    uint32_t print_format = guest_text(ctx, "[title] %s\n");
    if (!guest_format || !line || !print_format) return false;
    char expected[kTextRoom];
    int whole = std::snprintf(expected, sizeof expected, format, "Kestrel vs Morrow", static_cast<int>(kRound), kSeed,
                              static_cast<int>(kScoreWidth), static_cast<int>(kScore));
    uint32_t r = call(ctx, "_sys_snprintf", {line, kLineCut, guest_format, names, kRound, kSeed, kScoreWidth, kScore});
    char got[kTextRoom];
    read_guest_string(line, got, sizeof got);
    expected[kLineCut - 1] = 0;
    bool ok = r == static_cast<uint32_t>(whole) && std::strcmp(got, expected) == 0;
    return call(ctx, "_sys_printf", {print_format, line}) == std::strlen("[title] \n") + kLineCut - 1 && ok;
}

} // namespace

void use_system_library(PpuContext* ctx) {
    set_result(RES_TLS_BLOCK, set_up_tls(ctx));
    set_result(RES_HEAP_OK, build_move_list(ctx));
    bool names_ok = false;
    uint32_t names = name_fighters(ctx, &names_ok);
    set_result(RES_STRINGS_OK, names_ok);
    set_result(RES_FORMAT_OK, names_ok && print_result_line(ctx, names));
}

// The workers' once-only set-up: it counts its runs and nests a second once.
void f_once_init(PpuContext* ctx) {
    uint32_t runs = kGameState + 4 * GW_ONCE_RUNS;
    vm_write32(runs, vm_read32(runs) + 1);
    library_call(ctx, nid_of("sys_ppu_thread_once"), {kGameState + 4 * GW_ONCE_NESTED, kOpdOnceNested});
    ctx->gpr[3] = 0;
}

void f_once_nested(PpuContext* ctx) {
    uint32_t runs = kGameState + 4 * GW_NESTED_RUNS;
    vm_write32(runs, vm_read32(runs) + 1);
    ctx->gpr[3] = 0;
}

} // namespace title
