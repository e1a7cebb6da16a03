// Steam Input's lists: the ignore lists as a variable or an @file, and the virtual pad list file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fuzz_pad_quiet.h"
#include "input/pad_steam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    int len = static_cast<int>(size);
    PadIdList list;
    pad_parse_list_text(&list, text, len);
    require(list.count >= 0 && list.count <= PAD_LIST_MAX);
    std::string value(text, size);
    pad_parse_list(&list, value.c_str()); // stops at the first NUL, as a variable does
    require(list.count <= PAD_LIST_MAX);
    static const std::string path =
        "/tmp/fuzz_pad_lists_" + std::to_string(static_cast<long>(getpid())) + ".txt";
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        pad_parse_list(&list, ("@" + path).c_str());
        require(list.count <= PAD_LIST_MAX);
        std::remove(path.c_str());
    }
    pad_steam_info_lists(text, len, 0x0CE6);
    return 0;
}
