#include "host/locale.h"

#include <cstdlib>
#include <initializer_list>

bool host_ui_language_german() {
    // The first of these that is set and not empty decides, as the C library's message catalogue does.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return host_locale_text_german(v);
    }
    return false;
}
