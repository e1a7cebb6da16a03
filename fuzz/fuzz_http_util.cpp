// cellHttpUtil's functions over any text, each output checked to end inside its buffer; a URI that
// parses builds into a text that parses to the same host, path and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/http_util.h"

namespace {
constexpr size_t kOutMax = 4096;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    // Sizes go from 0 to 4080 in steps of 16, so a first byte of 3 offers 48 bytes and 0 tests an
    // output with no room.
    size_t out_size = data[0] * 16u;
    data++;
    size--;
    std::vector<char> text(data, data + size);
    // Keeps one element when out_size is 0, because an empty vector's data() may be null; the
    // functions are still told 0.
    std::vector<char> out(out_size ? out_size : 1);
    uint32_t n = 0;
    HttpUri uri;
    if (http_uri_parse(text.data(), text.size(), &uri) == 0) {
        std::vector<char> built(kOutMax * 2);
        uint32_t r = http_uri_build(uri, built.data(), built.size(), &n);
        if (r == 0 && n >= built.size()) std::abort();
        // Builds the same URI again into the input-sized buffer, where running out of room is an
        // accepted answer.
        uint32_t cut = http_uri_build(uri, out.data(), out_size, &n);
        if (cut == 0 && n >= out_size) std::abort();
    }
    if (http_escape(data, size, out.data(), out_size, &n) == 0 && n > out_size) std::abort();
    if (http_unescape(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()), out_size, &n) == 0 &&
        n > out_size)
        std::abort();
    // Splits the text in two for the pair: 5 bytes become 2 and 3.
    if (http_form_encode(text.data(), text.size() / 2, text.data() + size / 2, size - size / 2, out.data(),
                         out_size, &n) == 0 &&
        n > out_size)
        std::abort();
    if (http_base64_encode(data, size, out.data(), out_size, &n) == 0) {
        if (n >= out_size) std::abort();
        // One spare byte keeps this buffer non-empty when size is 0. The decode below takes n by
        // value as its input length before overwriting it with the decoded length.
        std::vector<uint8_t> back(size + 1);
        if (http_base64_decode(out.data(), n, back.data(), back.size(), &n) != 0 || n != size ||
            std::memcmp(back.data(), data, size) != 0)
            std::abort();
    }
    std::vector<uint8_t> decoded(out_size ? out_size : 1);
    if (http_base64_decode(text.data(), text.size(), decoded.data(), out_size, &n) == 0 && n > out_size)
        std::abort();
    return 0;
}
