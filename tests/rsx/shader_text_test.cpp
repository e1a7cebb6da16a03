/*
 * Checks how numbers and lines become shader text. Floats are written with shader_cat_float and
 * parsed back with strtof: a value that "%g" can carry must give exactly its text, and another one
 * must come back bit for bit. A fixed table pins the expected spellings, then the corpus constants
 * and random bit patterns go through the same check. The last test fills a small buffer to show
 * that an append which does not fit leaves the text as it was.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rsx/fp_decode.h"
#include "rsx/rsx_corpus.h"
#include "rsx/shader_text.h"
#include "rsx/shader_types.h"

namespace {

// The buffer has one char more than the longest float, for the terminator, and the returned
// pointer has to stand on that terminator.
std::string text_of(float v) {
    char buf[kShaderFloatChars + 1];
    const char* end = shader_cat_float(buf, v);
    EXPECT_EQ(size_t(end - buf), std::strlen(buf));
    return buf;
}

// Compares bits, not values, so -0 that came back as 0 would be caught.
bool reads_back(const char* text, float v) {
    const float back = std::strtof(text, nullptr);
    return std::memcmp(&back, &v, sizeof v) == 0;
}

// Where "%g" reads back as the value, the text is "%g"'s own; elsewhere it still reads back.
void expect_g_or_exact(float v) {
    char g[64];
    std::snprintf(g, sizeof g, "%g", double(v));
    const std::string t = text_of(v);
    if (reads_back(g, v))
        EXPECT_EQ(t, g) << std::hexfloat << v;
    else
        EXPECT_TRUE(reads_back(t.c_str(), v)) << t;
}

TEST(rsx_ShaderText, FloatsAsPercentG) {
    const struct {
        float v;
        const char* text;
    } cases[] = {
        {0.5f, "0.5"},
        {-2.0f, "-2"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {100000.0f, "100000"},
        {1e6f, "1e+06"},
        {0.0001f, "0.0001"},
        {1e-5f, "1e-05"},
        {-2.5e-7f, "-2.5e-07"},
        {0.227027f, "0.227027"},
        {FLT_MIN, "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        // Values six digits cannot carry keep all theirs.
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216"},
        {123456.79f, "123456.79"},
        {FLT_MAX, "3.4028235e+38"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.v), c.text);
}

// Every constant of the corpus and a spread of bit patterns.
TEST(rsx_ShaderText, FloatsReadBackExactly) {
    for (const FpCase& c : fp_corpus()) {
        FpConstantTable table;
        if (shader_fp_constants(c.code.data(), uint32_t(c.code.size()), &table) == kShaderFail) continue;
        for (uint32_t i = 0; i < table.count; i++)
            for (float v : table.values[i])
                expect_g_or_exact(v);
    }
    std::mt19937 random(12);
    for (int i = 0; i < 100000; i++) {
        uint32_t bits = uint32_t(random());
        if (i % 4 == 0) bits &= 0x807FFFFFu; // subnormals
        float v;
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaNs are left out.
        if (std::isfinite(v)) expect_g_or_exact(v);
    }
}

// A line fits whole or not at all, and the text is marked failed.
TEST(rsx_ShaderText, LinesFitWholeOrFail) {
    // "r[12].x = -3" takes 12 characters and a terminator; four more would need 17 bytes, one too
    // many.
    char buf[16];
    ShaderText t = shader_text_begin(buf, sizeof buf);
    shader_text_cat(t, "r[", 12u, "].", 'x', " = ", -3);
    EXPECT_STREQ(buf, "r[12].x = -3");
    shader_text_cat(t, "abcd");
    EXPECT_FALSE(t.ok);
    EXPECT_STREQ(buf, "r[12].x = -3");
    // Beginning again on the same buffer drops the old text and its failed mark.
    ShaderText u = shader_text_begin(buf, sizeof buf);
    const std::string_view args[] = {"a", "bc"};
    shader_text_form(u, "%s+%s=100%%", args);
    EXPECT_STREQ(buf, "a+bc=100%");
    EXPECT_TRUE(u.ok);
}

} // namespace
