// controls.ini's training sections as a user writes them: through the pads' one reader, every
// label is a default or at most 8 characters of well-formed UTF-8 without control bytes, and the
// overlay toggle is a mask of its eight buttons.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/training_controls.h"
#include "fuzz_pad_quiet.h"
#include "input/pad_ini.h"

namespace {

void require_label(const char* s) {
    int chars = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
        require(*p >= 0x20 && *p != 0x7F);
        int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : 4;
        for (int i = 1; i < n; i++)
            require((p[i] & 0xC0) == 0x80);
        p += n;
        chars++;
    }
    require(chars >= 1 && chars <= TRAINING_LABEL_CHARS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pad_ini_parse(&pad_ini, "f.ini", reinterpret_cast<const char*>(data), static_cast<int64_t>(size));
    static TrainingLabels labels;
    training_labels_read(pad_ini, &labels);
    for (int p = 0; p < 2; p++)
        for (int i = 0; i < TRAINING_LABELS; i++) {
            require_label(labels.text[p][i]);
            if (!labels.from_file[p][i]) require(std::strcmp(labels.text[p][i], training_label_keys[i]) == 0);
        }
    require((labels.toggle & ~0x0F0Fu) == 0);
    require(!labels.toggle_unknown || labels.toggle == 0);
    return 0;
}
