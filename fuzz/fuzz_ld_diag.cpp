// The draw diagnostics' switches from the environment: the input's lines become the values of the
// CSV, dump and fingerprint switches, read as a run reads them; then the fragment and vertex text
// edits on the input as text. Settings must stay within their buffers (paths cut, never
// unterminated) and an edit must never write past the capacity it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_require.h"
#include "host/process.h"
#include "live_draw/draw_csv.h"
#include "live_draw/draw_diag.h"

namespace {

const char* const kSwitches[] = {
    "RSX_DRAW_CSV",         "RSX_DRAW_CSV_FROM",    "RSX_DRAW_CSV_GATE", "LD_DRAW_DUMP_TEX",
    "LD_DRAW_DUMP_TEX_MAX", "LD_DRAW_DUMP_TEX_GAP", "LD_DRAW_DUMP",      "LD_DRAW_DUMP_EVERY",
    "LD_SKIP_PSO",          "LD_SKIP_SAMPLING",     "LD_FORCE_GREEN",    "LD_FORCE_COL0",
    "LD_HLSL_DUMP",
};

bool terminated(const char* s, size_t size) {
    return std::memchr(s, 0, size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t at = 0; at <= in.size();) {
        size_t nl = in.find('\n', at);
        if (nl == std::string::npos) nl = in.size();
        lines.push_back(in.substr(at, nl - at));
        at = nl + 1;
    }
    for (size_t i = 0; i < sizeof kSwitches / sizeof kSwitches[0]; i++)
        host_setenv(kSwitches[i], i < lines.size() ? lines[i].c_str() : "");
    LdDrawCsvSettings csv = ld_draw_csv_read();
    require(terminated(csv.path, sizeof csv.path) && terminated(csv.gate, sizeof csv.gate) &&
            terminated(csv.dump_dir, sizeof csv.dump_dir));
    LdDrawDiagSettings diag = ld_draw_diag_read();
    require(terminated(diag.hlsl_dir, sizeof diag.hlsl_dir));
    require(!diag.skip_pso.every); // only the colour edits take "1" as every draw
    LdFingerprintMatch m = ld_fingerprint_match_of(in.c_str(), true);
    require(!m.every || m.fingerprint == 1);

    // The edits on the input as text, with the capacity just what it holds and with room to spare.
    std::string text(in.c_str());
    for (size_t extra : {size_t{1}, size_t{64}}) {
        std::vector<char> buf(text.size() + extra + 8, '\x7F');
        std::memcpy(buf.data(), text.c_str(), text.size() + 1);
        auto capacity = static_cast<uint32_t>(text.size() + extra);
        ld_force_green(buf.data(), capacity);
        require(std::strlen(buf.data()) < capacity);
        for (size_t i = capacity; i < buf.size(); i++)
            require(buf[i] == '\x7F');
        ld_force_col0(buf.data());
        require(std::strlen(buf.data()) < capacity);
    }
    return 0;
}
