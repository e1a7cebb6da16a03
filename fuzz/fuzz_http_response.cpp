// Any bytes as a response head: the parsers stay inside the bytes, and a head that ends is one
// whose end lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read past the bytes is seen by the sanitizer.
    std::vector<uint8_t> head(data, data + size);
    uint32_t n = static_cast<uint32_t>(size);
    uint32_t end = http_head_end(head.data(), n);
    if (end > n || (end && end < 4)) std::abort();
    int32_t status = 0;
    http_status_line(head.data(), end ? end : n, &status);
    uint64_t length = 0;
    http_content_length(head.data(), end ? end : n, &length);
    return 0;
}
