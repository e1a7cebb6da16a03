/*
 * Tells whether the user's Windows display language is German, whatever the regional variant.
 */
#include "host/locale.h"

#include <windows.h>

bool host_ui_language_german() {
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN;
}
