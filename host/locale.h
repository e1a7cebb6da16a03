#pragma once
// The language of the user's interface, as far as the overlays need it.

// Whether the user's interface language is German: the primary language id of the user's UI
// language (7) on Windows; LC_ALL, else LC_MESSAGES, else LANG beginning "de" elsewhere.
bool host_ui_language_german();
// The rule for the text of a locale variable, apart from the system (tests).
bool host_locale_text_german(const char* value);
