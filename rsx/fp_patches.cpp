#include "rsx/fp_patches.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kNone = std::string::npos;
constexpr size_t kMaxAlphaTail = 512;
constexpr size_t kMaxAlphaExpression = 96;
constexpr size_t kMaxTaps = 16;
constexpr char kAlphaReference[] = "_rsx_alpha_ref";
constexpr char kShadowCall[] = "rsx_shadow2d(";
constexpr char kTapName[] = "rsx_tap";
constexpr char kScaleStart[] = " * float2(";

// Index of the parenthesis that closes the one at `open`, or kNone.
size_t matching_paren(const std::string& s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); i++) {
        if (s[i] == '(')
            depth++;
        else if (s[i] == ')' && --depth == 0)
            return i;
    }
    return kNone;
}

// Copies the edited text back when it fits; -1 otherwise.
int commit(const std::string& s, char* text, uint32_t capacity, int result) {
    if (s.size() + 1 > capacity) return -1;
    std::memcpy(text, s.c_str(), s.size() + 1);
    return result;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// The two spellings of a unit's 2D texture: the array of the plain header and the named
// textures of a header with cube units.
std::string texture_name(uint32_t unit, int form) {
    return form == 0 ? format("rsx_tex[%u]", unit) : format("rsx_tex%u", unit);
}

int alpha_test(char* text, uint32_t capacity, uint32_t func, const std::string& ref_line) {
    if (func < 0x200 || func > 0x206) return 0;
    if (!text) return -1;
    std::string s(text);
    // A text that already tests alpha keeps its test: a second one would redeclare its names.
    if (s.find(kAlphaReference) != kNone) return 0;
    const size_t ret = s.rfind("    return ");
    if (ret == kNone) return -1;
    const size_t expr = ret + 11;
    const size_t end = s.find(";\n}\n", expr);
    if (end == kNone || end == expr || end - expr >= kMaxAlphaExpression) return -1;
    static const char* const kOps[7] = {"", "<", "==", "<=", ">", "!=", ">="};
    const bool multi = s.find("struct PSOutput") != kNone;
    std::string cond = func == 0x200 ? std::string("false")
                                     : format("%s.a %s _rsx_alpha_ref", multi ? "_rsx_out.t0" : "_rsx_out",
                                              kOps[func - 0x200]);
    std::string tail =
        format("    %s _rsx_out = %s;\n", multi ? "PSOutput" : "float4", s.substr(expr, end - expr).c_str()) +
        ref_line + format("    if (!(%s)) discard;\n    return _rsx_out;\n}\n", cond.c_str());
    if (tail.size() >= kMaxAlphaTail) return -1;
    s.replace(ret, kNone, tail);
    return commit(s, text, capacity, 1);
}

// Depth comparison helpers the shadow patch calls.
const char kShadowFunctions[] =
    "float rsx_zcmp(float d, float r, int f) {\n"
    "    bool ok = f == 1 ? d < r : f == 2 ? d == r : f == 3 ? d <= r : f == 4 ? d > r\n"
    "        : f == 5 ? d != r : f == 6 ? d >= r : f == 7;\n"
    "    return ok ? 1.0 : 0.0;\n"
    "}\n"
    "float4 rsx_shadow2d(Texture2D t, SamplerState s, float4 c, int proj, int f, int lin) {\n"
    "    float2 uv = c.xy; float r = c.z;\n"
    "    if (proj != 0) { uv /= c.w; r /= c.w; }\n"
    "    if ((f & 8) != 0) r = saturate(r);\n"
    "    int fn = f & 7;\n"
    "    if ((f & 16) != 0) return (float4)rsx_zcmp(1.0, r, fn);\n"
    "    float res;\n"
    "    if (lin != 0) {\n"
    "        float w, h; t.GetDimensions(w, h);\n"
    "        float2 size = float2(w, h);\n"
    "        float2 st = uv * size - 0.5;\n"
    "        float4 g = t.GatherRed(s, (floor(st) + 1.0) / size);\n"
    "        float2 fr = frac(st);\n"
    "        float top = lerp(rsx_zcmp(g.w, r, fn), rsx_zcmp(g.z, r, fn), fr.x);\n"
    "        float bottom = lerp(rsx_zcmp(g.x, r, fn), rsx_zcmp(g.y, r, fn), fr.x);\n"
    "        res = lerp(top, bottom, fr.y);\n"
    "    } else {\n"
    "        res = rsx_zcmp(t.SampleLevel(s, uv, 0.0).r, r, fn);\n"
    "    }\n"
    "    return (float4)res;\n"
    "}\n";

// A coordinate scaled by `scale` (" * float2(x, y)") in the float4 form the shadow helper takes:
// the same text whichever of the shadow and unnormalised patches came first.
std::string scaled_coordinate(const std::string& c, const std::string& scale) {
    const std::string p = c[0] == '(' ? c : "(" + c + ")";
    return "float4(" + p + ".xy" + scale + ", " + p + ".zw)";
}

// Reads the scale suffix that the unnormalised patch appends at `at`, if any; false when it is
// not balanced.
bool scale_suffix(const std::string& s, size_t& at, std::string& scale) {
    scale.clear();
    if (s.compare(at, sizeof kScaleStart - 1, kScaleStart) != 0) return true;
    const size_t close = matching_paren(s, at + sizeof kScaleStart - 2);
    if (close == kNone) return false;
    scale = s.substr(at, close + 1 - at);
    at = close + 1;
    return true;
}

struct ShadowCoordinate {
    std::string text; // the float4 argument of the shadow helper
    int proj;
};

// Parses a Sample call's coordinate from `arg` to the call's closing parenthesis: "(c).xy" or
// "(c).xy / (c).w", perhaps scaled. 1 when parsed, 0 for a collapsed tap (its depth reference is
// gone, so the call stays a plain sample), -1 for any other shape.
int shadow_coordinate(const std::string& s, size_t arg, size_t call_close, ShadowCoordinate& out) {
    if (s.compare(arg, sizeof kTapName - 1, kTapName) == 0) return 0;
    const size_t c_close = s[arg] == '(' ? matching_paren(s, arg) : kNone;
    if (c_close == kNone || s.compare(c_close + 1, 3, ".xy") != 0) return -1;
    size_t at = c_close + 4;
    out.proj = s.compare(at, 3, " / ") == 0;
    if (out.proj) {
        const size_t w_close = s[at + 3] == '(' ? matching_paren(s, at + 3) : kNone;
        if (w_close == kNone || s.compare(w_close + 1, 2, ".w") != 0) return -1;
        at = w_close + 3;
    }
    std::string scale;
    if (!scale_suffix(s, at, scale) || at != call_close) return -1;
    const std::string c = s.substr(arg, c_close + 1 - arg);
    out.text = scale.empty() ? c : scaled_coordinate(c, scale);
    return 1;
}

// Replaces the samples of one unit in one spelling; -1 on a call of another shape.
int replace_shadow_calls(std::string& s, uint32_t unit, int form, uint32_t compare, uint32_t linear) {
    const std::string tex = texture_name(unit, form);
    const std::string prefix = tex + format(".Sample(rsx_samp[%u], ", unit);
    const size_t sample_open = tex.size() + 7; // the "(" of ".Sample("
    int replaced = 0;
    for (size_t at = s.find(prefix); at != kNone; at = s.find(prefix, at + 1)) {
        const size_t call_close = matching_paren(s, at + sample_open);
        if (call_close == kNone) return -1;
        ShadowCoordinate c;
        const int r = shadow_coordinate(s, at + prefix.size(), call_close, c);
        if (r <= 0) {
            if (r < 0) return -1;
            continue;
        }
        const std::string call = kShadowCall + format("%s, rsx_samp[%u], ", tex.c_str(), unit) + c.text +
                                 format(", %d, %u, %u)", c.proj, compare & 31, linear);
        s.replace(at, call_close + 1 - at, call);
        replaced++;
    }
    return replaced;
}

// Scales the coordinates of one unit's shadow calls (a shadow patch that ran first); returns the
// number scaled or -1.
int scale_shadow_calls(std::string& s, const std::string& tex, uint32_t unit, const std::string& scale) {
    const std::string prefix = kShadowCall + format("%s, rsx_samp[%u], ", tex.c_str(), unit);
    int scaled = 0;
    for (size_t at = s.find(prefix); at != kNone; at = s.find(prefix, at + 1)) {
        const size_t arg = at + prefix.size();
        const size_t open = s[arg] == '(' ? arg : s.compare(arg, 7, "float4(") == 0 ? arg + 6 : kNone;
        const size_t close = open == kNone ? kNone : matching_paren(s, open);
        if (close == kNone) return -1;
        const std::string c = scaled_coordinate(s.substr(arg, close + 1 - arg), scale);
        s.replace(arg, close + 1 - arg, c);
        scaled++;
    }
    return scaled;
}

bool reads_only_inputs(const std::string& c) {
    if (c.find("input.") == kNone) return false;
    for (const char* bad : {"r[", "h[", "cc0", "cc1", "fp_"})
        if (c.find(bad) != kNone) return false;
    return true;
}

struct TapCall {
    size_t coord;
    size_t len;
};

// Collects the coordinates of one unit's Sample calls in one spelling: 1 when collected, 0 when the
// unit is to be left alone, -1 on unbalanced parentheses.
int collect_taps(const std::string& s, uint32_t unit, int form, std::vector<TapCall>& calls,
                 std::vector<std::string>& distinct) {
    const std::string tex = texture_name(unit, form);
    const std::string prefix = tex + format(".Sample(rsx_samp[%u], ", unit);
    for (size_t at = s.find(prefix); at != kNone; at = s.find(prefix, at + prefix.size())) {
        const size_t close = matching_paren(s, at + tex.size() + 7);
        if (close == kNone) return -1;
        const size_t coord = at + prefix.size();
        if (close <= coord) break;
        std::string c = s.substr(coord, close - coord);
        if (!reads_only_inputs(c)) return 0;
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) {
            if (distinct.size() == kMaxTaps) return 0;
            distinct.push_back(c);
        }
        calls.push_back(TapCall{coord, c.size()});
    }
    return 1;
}

// Collapses the taps of one unit; returns 1 when patched, 0 when left alone, -1 on a failure.
int collapse_unit(std::string& s, uint32_t unit) {
    std::vector<TapCall> calls;
    std::vector<std::string> distinct;
    for (int form = 0; form < 2; form++) {
        const int r = collect_taps(s, unit, form, calls, distinct);
        if (r <= 0) return r;
    }
    if (distinct.size() < 2) return 0;
    std::sort(calls.begin(), calls.end(),
              [](const TapCall& a, const TapCall& b) { return a.coord < b.coord; });

    std::string block = format("\n    float2 rsx_tap%u = (", unit);
    for (size_t i = 0; i < distinct.size(); i++)
        block += (i ? " + (" : "(") + distinct[i] + ")";
    block += format(") / %u.0;\n    { float2 _b = rsx_tap%u; float _dmin = 3.4e38, _dmax = 0.0, _d;\n",
                    unsigned(distinct.size()), unit);
    for (const std::string& d : distinct) {
        const char* c = d.c_str();
        block += format(
            "      _d = dot((%s) - rsx_tap%u, (%s) - rsx_tap%u); if (_d < _dmin) { _dmin = _d; _b = (%s); } "
            "_dmax = max(_dmax, _d);\n",
            c, unit, c, unit, c);
    }
    block += format("      if (_dmin < 0.25 * _dmax) rsx_tap%u = _b; }\n", unit);

    const std::string tap = format("rsx_tap%u", unit);
    for (size_t i = calls.size(); i-- > 0;)
        s.replace(calls[i].coord, calls[i].len, tap);
    const size_t main_at = s.find(" main(PSInput input)");
    const size_t brace = main_at == kNone ? kNone : s.find('{', main_at);
    if (brace == kNone) return -1;
    s.insert(brace + 1, block);
    return 1;
}

} // namespace

int shader_fp_alpha_test_const(char* text, uint32_t capacity, uint32_t alpha_func, float reference) {
    // Non-finite references would not be valid literals; the nearest finite value compares alike.
    double ref = std::isnan(reference) ? 0.0 : std::fmax(-FLT_MAX, std::fmin(FLT_MAX, double(reference)));
    return alpha_test(text, capacity, alpha_func, format("    const float _rsx_alpha_ref = %.9g;\n", ref));
}

int shader_fp_alpha_test_uniform(char* text, uint32_t capacity, uint32_t alpha_func) {
    return alpha_test(text, capacity, alpha_func, "    const float _rsx_alpha_ref = fp_alpha.x;\n");
}

int shader_fp_patch_shadow(char* text, uint32_t capacity, uint32_t unit_mask, const uint32_t compare[16],
                           uint32_t linear_mask, uint32_t cube_mask) {
    if (!text || !compare) return -1;
    std::string s(text);
    int replaced = 0;
    for (uint32_t u = 0; u < 16; u++) {
        if (!((unit_mask >> u) & 1) || ((cube_mask >> u) & 1)) continue;
        for (int form = 0; form < 2; form++) {
            const int n = replace_shadow_calls(s, u, form, compare[u], (linear_mask >> u) & 1);
            if (n < 0) return -1;
            replaced += n;
        }
    }
    if (replaced == 0) return 0;
    // The helpers are declared once, however many times the patch runs.
    if (s.find("float rsx_zcmp(") == kNone) {
        size_t at = std::min(s.find("float4 main(PSInput"), s.find("struct PSOutput"));
        if (at == kNone) at = s.find("PSOutput main(PSInput");
        if (at == kNone) return -1;
        s.insert(at, kShadowFunctions);
    }
    return commit(s, text, capacity, replaced);
}

int shader_fp_patch_unnormalized(char* text, uint32_t capacity, uint32_t unit_mask,
                                 const uint32_t size[16][2], uint32_t cube_mask) {
    if (!text || !size) return -1;
    std::string s(text);
    int inserted = 0;
    for (uint32_t u = 0; u < 16; u++) {
        if (!((unit_mask >> u) & 1) || ((cube_mask >> u) & 1) || !size[u][0] || !size[u][1]) continue;
        const std::string scale = kScaleStart + format("%.9g, %.9g)", 1.0 / size[u][0], 1.0 / size[u][1]);
        for (int form = 0; form < 2; form++) {
            const std::string tex = texture_name(u, form);
            const std::string prefix = tex + format(".Sample(rsx_samp[%u],", u);
            for (size_t at = s.find(prefix); at != kNone; at = s.find(prefix, at + prefix.size())) {
                const size_t close = matching_paren(s, at + tex.size() + 7);
                if (close == kNone) return -1;
                s.insert(close, scale);
                inserted++;
            }
            const int shadows = scale_shadow_calls(s, tex, u, scale);
            if (shadows < 0) return -1;
            inserted += shadows;
        }
    }
    return commit(s, text, capacity, inserted);
}

int shader_fp_patch_taps(char* text, uint32_t capacity, uint32_t unit_mask, uint32_t cube_mask) {
    if (!text) return -1;
    std::string s(text);
    int patched = 0;
    for (uint32_t u = 0; u < 16; u++) {
        if (!((unit_mask >> u) & 1) || ((cube_mask >> u) & 1)) continue;
        const int r = collapse_unit(s, u);
        if (r < 0) return -1;
        patched += r;
    }
    return commit(s, text, capacity, patched);
}
