// A save's text PARAM.SFO and PARAM.PFD fed any bytes. The PARAM.SFO read fills every field within
// its width, and what it read writes out and reads back the same (escapes included); a PFD name
// that was appended is then found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_require.h"
#include "libs/savedata_store.h"

namespace {
constexpr size_t kInputMax = 1 << 16;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kInputMax) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    SaveParams p;
    savedata_parse_param_sfo(text, size, &p);
    require(strnlen(p.title, sizeof p.title) < sizeof p.title &&
            strnlen(p.detail, sizeof p.detail) < sizeof p.detail);
    require(strnlen(p.list_param, sizeof p.list_param) < sizeof p.list_param);
    std::string again = savedata_param_sfo_text(p);
    SaveParams back;
    savedata_parse_param_sfo(again.data(), again.size(), &back);
    require(std::memcmp(&back, &p, sizeof p) == 0);
    // The first line of the input as a name, then the input with that name appended.
    std::string name(text, strnlen(text, std::min<size_t>(size, 12)));
    name.resize(std::min(name.find_first_of("\r\n"), name.size()));
    savedata_pfd_lists(text, size, name.c_str());
    if (name.empty()) return 0;
    std::string pfd(text, size);
    if (!pfd.empty() && pfd.back() != '\n') pfd += '\n';
    pfd += name + "\n";
    require(savedata_pfd_lists(pfd.data(), pfd.size(), name.c_str()));
    return 0;
}
