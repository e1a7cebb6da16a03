// The display's settings as a user types them (rates, sizes, spins, budgets, monitor points,
// DPI, titles, the display lock's milliseconds, the picture mode, the renderer's capture and
// guest-framebuffer settings, and the live-draw renderer's: internal resolution, present mode,
// frames in flight, picture mode, client size, small targets): any text gives a value in range or the
// default; with its numbers the window fit stays inside what was asked or the work area, status text stays
// inside its buffer, a guest framebuffer's picture inside its rows, and a 2D copy's host rectangle inside its
// surface.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/display_lock.h"
#include "display/overlay_place.h"
#include "display/pacing_clock.h"
#include "display/renderer/guest_fb.h"
#include "display/renderer/replay_settings.h"
#include "display/status_font.h"
#include "display/ticker.h"
#include "display/window_fit.h"
#include "fuzz/fuzz_require.h"
#include "live_draw/bring_up_settings.h"
#include "live_draw/context.h"
#include "live_draw/copies.h"
#include "live_draw/internal_res.h"
#include "live_draw/present_pass.h"
#include "live_draw/surfaces.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();  // stops at the first NUL, as an environment value does
    double rate = ticker_parse_rate(t);
    require(rate == TICKER_DEFAULT_RATE || (rate >= 10 && rate <= 240));
    uint32_t px = ticker_parse_size(t, 7);
    require(px >= 1);
    uint32_t side = px;
    display_clamp_size(&px, &side, DISPLAY_MAX_SIDE);
    require(px >= 1 && px <= DISPLAY_MAX_SIDE && side == px);
    int32_t spin = ticker_parse_spin(t);
    require(spin == TICKER_SPIN_AUTO || (spin >= 0 && spin <= 1000000));
    double budget = pacing_budget_ms(t);
    require(budget == 0 || (budget > 0 && budget < 16.68));
    int32_t x, y;
    if (!display_parse_point(t, &x, &y)) require(x == 0 && y == 0);
    uint32_t dpi = display_choose_dpi(t, 0);
    require(dpi >= DISPLAY_MIN_DPI && dpi <= 4800);
    double ms = display_parse_ms(t, 1.5);
    require(ms == 1.5 || (ms >= 0 && ms <= 1.7976931348623157e308));
    DisplayLock lock;
    display_lock_configure(&lock, 10000000.0, {t, nullptr, t, t});
    require(lock.margin >= 0 && lock.fixed_lead >= 0);
    OverlayPicture picture = overlay_parse_picture(t);
    require(picture >= OVERLAY_PICTURE_FIT && picture <= OVERLAY_PICTURE_4X3);
    char title[DISPLAY_TITLE_MAX];
    ticker_choose_title(title, sizeof title, t, t);
    require(std::strlen(title) < sizeof title);

    bool understood = false;
    float scale = ld_parse_res_scale(t, &understood);
    require(understood ? scale > 0 : scale == 1);
    LdResDecision res{};
    ld_decide_res_scale({t, t, t, true, 1920, 1080, 1, 1.5f}, &res);
    require(res.scale >= LD_RES_SCALE_MIN && res.scale <= LD_RES_SCALE_MAX && std::strlen(res.source) < sizeof res.source);
    char label[48];
    ld_res_label(res.scale, label, sizeof label);
    ld_fp_constant_mode(t, &understood);
    LdVertexMode vertex = ld_vertex_mode(t, t);
    require(vertex.label != nullptr);
    LdPresentMode present = ld_present_mode({t, t, t, t, size % 2 == 0, size % 3 == 0, size % 5 == 0});
    require(present.interval <= LD_MAX_PRESENT_INTERVAL && present.max_latency >= 1 &&
            present.max_latency <= LD_MAX_FRAME_LATENCY && (present.test_hz == 0 || present.test_hz >= 1));
    LdFramesInFlight fif = ld_frames_in_flight(t, t, static_cast<int32_t>(size % 3) - 1);
    require(fif.count == 1 || fif.count == 2);
    ld_fullscreen_exclusive(t, t, t);
    ld_scene_switch(t);
    uint32_t cw = 0, ch = 0;
    if (ld_parse_client_size(t, &cw, &ch)) require(cw >= 1 && ch >= 1);
    LdPictureMode mode = ld_picture_mode(t);
    require(mode <= LD_PICTURE_4_3);

    D3d12GuestFbSetting fb;
    if (d3d12_parse_guest_fb(t, &fb)) {
        require(fb.width && fb.height);
        // Cut to a small back buffer, as the replay cuts it; no guest memory here reads as black.
        constexpr uint32_t kSide = 8;
        uint32_t w = fb.width < kSide ? fb.width : kSide, h = fb.height < kSide ? fb.height : kSide;
        uint8_t picture[kSide * kSide * 4];
        d3d12_guest_fb_fill(picture, kSide * 4, fb, w, h);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                require(picture[y * kSide * 4 + 4 * x + 3] == 0xFF);
    } else {
        require(!fb.offset && !fb.width && !fb.height && !fb.pitch);
    }
    D3d12CapSetting cap = d3d12_parse_cap(t);
    require(cap.first && cap.count && cap.interval);
    uint32_t peek_addr;
    int32_t peek_count;
    if (d3d12_parse_mempeek(t, &peek_addr, &peek_count)) require(peek_count >= 0);
    d3d12_parse_number(t, 7);
    uint32_t hex;
    if (!d3d12_parse_hex(t, &hex)) require(hex == 0);

    if (size >= 16) {
        uint32_t w, h, work_w, work_h;
        std::memcpy(&w, data, 4);
        std::memcpy(&h, data + 4, 4);
        std::memcpy(&work_w, data + 8, 4);
        std::memcpy(&work_h, data + 12, 4);
        // The picture placed in a window of those numbers stays inside it where it is visible.
        LdPlacement place = ld_place_picture(ld_picture_mode(t), w % 8192 + 1, h % 8192 + 1, work_w % 8193,
                                             work_h % 8193, 1280, 720);
        require(place.left >= 0 && place.top >= 0 && place.right <= static_cast<int32_t>(w % 8192 + 1) &&
                place.bottom <= static_cast<int32_t>(h % 8192 + 1));
        w = w % 16384 + 1;
        h = h % 16384 + 1;
        DisplayMonitor m{{0, 0, static_cast<int32_t>(work_w % 20000), static_cast<int32_t>(work_h % 20000)},
                         {0, 0, static_cast<int32_t>(work_w % 20000), static_cast<int32_t>(work_h % 20000)}, 0};
        DisplayFit fit = display_fit_window(w, h, dpi, &m);
        require(fit.client_w >= w);  // never shrunk below the request
        // A copy's guest rectangle at a scale bring-up keeps lands inside its host size, or nowhere.
        float scale =
            std::min(std::max(ld_parse_res_scale(t, &understood), LD_RES_SCALE_MIN), LD_RES_SCALE_MAX);
        uint32_t host_w = ld_surface_host_size(work_w % (LD_MAX_SURFACE_SIDE + 1), scale);
        uint32_t host_h = ld_surface_host_size(work_h % (LD_MAX_SURFACE_SIDE + 1), scale);
        LdHostRect r{};
        if (ld_host_rect(w, h, work_w, work_h, scale, host_w, host_h, &r))
            require(r.x0 < r.x1 && r.y0 < r.y1 && r.x1 <= host_w && r.y1 <= host_h);
        ld_small_targets_native(t, data[3] & 1);
        uint32_t pixels[32 * 16] = {};
        status_draw_text(pixels, 32, 16, 32, static_cast<int>(data[0]) - 128, static_cast<int>(data[1]) - 128,
                         1 + data[2] % 4, 0xFFFFFF, t);
    }
    return 0;
}
