// Option "stubs": the media stub libraries against a table of calls and the codes they answer,
// and cellSail's player through its events.
#include <cstdio>
#include <cstring>

#include "title/game/functions.h"
#include "title/game/system.h"
#include "title/game/title_movie.h"

namespace title {

namespace {

// Guest words of the stubs' run, inside the movie's area past its words.
constexpr uint32_t kStubWords = kMovieArea + 0x3000;
// Word indices, multiplied by 4 where they are used, except MSW_PLAYER, which is added to
// kStubWords as a byte offset.
enum MediaStubWord : uint32_t {
    MSW_EVENTS = 0,
    MSW_LAST_MAJOR = 1,
    MSW_LAST_ARG = 2,
    MSW_OUT = 4,
    MSW_PLAYER = 0x100
};
// 14 callbacks, counted from the reset in title_media_stubs until cellSailPlayerStop has returned.
// An event raised by an earlier call in the table would count too.
constexpr uint32_t kSailEventsOfBootToStop = 3 + 3 + 5 + 3;

struct StubCall {
    const char* name;
    uint64_t a3, a4;
    uint32_t expected;
};

uint32_t lib(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(library_call(ctx, nid_of(name), args));
}

} // namespace

// The player's event callback, handed over as kOpdMovieSail. The upper half of gpr[4] is kept as
// the major number, so 0x0000000200000001 stores 2, and the low word of gpr[5] as the argument. It
// returns 0 to the library in gpr[3].
void f_movie_sail(PpuContext* ctx) {
    vm_write32(kStubWords + 4 * MSW_EVENTS, vm_read32(kStubWords + 4 * MSW_EVENTS) + 1);
    vm_write32(kStubWords + 4 * MSW_LAST_MAJOR, static_cast<uint32_t>(ctx->gpr[4] >> 32));
    vm_write32(kStubWords + 4 * MSW_LAST_ARG, low(ctx->gpr[5]));
    ctx->gpr[3] = 0;
}

// Walks the table in order, and the order matters because the libraries keep state between calls:
// the first cellMusicDecodeInit must answer 0 and the second 0x80310D02, and
// cellSailPlayerGetState must change from 0 to an error once the player is destroyed. A wrong
// answer is printed and the walk goes on, so one run reports every mismatch.
bool title_media_stubs(PpuContext* ctx) {
    const uint32_t out = kStubWords + 4 * MSW_OUT, player = kStubWords + MSW_PLAYER;
    const StubCall calls[] = {
        {"cellMusicDecodeRead", 0, out, 0x80310D01},
        {"cellMusicDecodeInit", 0, 0, 0},
        {"cellMusicDecodeInit", 0, 0, 0x80310D02},
        {"cellMusicDecodeRead", 0, out, 0x80310D04},
        {"cellMusicDecodeGetDecodeStatus", 0, 0, 0x80310D03},
        {"cellMusicDecodeFinish", 0, 0, 0},
        {"cellMusicDecode2Init", 0, 0, 0},
        {"cellMusicDecode2GetInfo", out, 0, 0x80310D14},
        {"cellMusicDecode2Finalize", 0, 0, 0},
        {"cellMusicExportInit", 0, 0, 0},
        {"cellMusicExportGetProgress", out, 0, 0},
        {"cellMusicExportEnd", 0, 0, 0},
        {"cellPhotoExportInit", 0, 0, 0},
        {"cellPhotoExportEnd", 0, 0, 0},
        {"cellPhotoImportStart", 0, 0, 0x80610901},
        {"cellSailInit", 0, 0, 0},
        {"cellSailPlayerInitialize2", player, 0, 0},
        {"cellSailPlayerBoot", player, 0, 0},
        {"cellSailPlayerOpenStream", player, 0, 0},
        {"cellSailPlayerStart", player, 0, 0},
        {"cellSailPlayerStop", player, 0, 0},
        {"cellSailPlayerGetState", player, out, 0},
        {"cellSailPlayerGetStreamInfo", player, 0, 0x80610703},
        {"cellSailPlayerDestroy", player, 0, 0},
        {"cellSailPlayerGetState", player, out, 0x80610703},
        {"cellSailTerm", 0, 0, 0},
    };
    vm_write32(kStubWords + 4 * MSW_EVENTS, 0);
    bool ok = true;
    for (const StubCall& c : calls) {
        uint32_t r;
        // This entry needs a fourth argument and the callback's descriptor, which StubCall has no
        // room for. The other calls get the two table values and a zero.
        if (std::strcmp(c.name, "cellSailPlayerInitialize2") == 0)
            r = lib(ctx, c.name, {c.a3, 0, kOpdMovieSail, 0x5A});
        else
            r = lib(ctx, c.name, {c.a3, c.a4, 0});
        if (r != c.expected) {
            char line[120];
            std::snprintf(line, sizeof line, "Lantern Clash: media stub %s answered 0x%08X, not 0x%08X\n",
                          c.name, r, c.expected);
            console_print(ctx, line);
            ok = false;
        }
        // Checked right after the stop, before the destroy and later calls could add events or
        // replace the last argument. A mismatch here prints no line of its own, only the final
        // verdict.
        if (std::strcmp(c.name, "cellSailPlayerStop") == 0)
            ok = ok && vm_read32(kStubWords + 4 * MSW_EVENTS) == kSailEventsOfBootToStop &&
                 vm_read32(kStubWords + 4 * MSW_LAST_ARG) == 4;
    }
    console_print(ctx, ok ? "Lantern Clash: media stubs ok\n" : "Lantern Clash: media stubs wrong\n");
    return ok;
}

} // namespace title
