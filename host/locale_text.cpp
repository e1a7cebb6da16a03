/*
 * Looks only at the first two letters, so "den" passes too.
 */
#include "host/locale.h"

bool host_locale_text_german(const char* v) {
    return v && (v[0] == 'd' || v[0] == 'D') && (v[1] == 'e' || v[1] == 'E');
}
