#pragma once
// The on-screen keyboard (a preset answer, no window) and the Japanese input method (four
// contexts that keep the typed characters unconverted).
#include <cstdint>

#include "src/core/hle/hle_registry.h"

enum OskError : uint32_t {
    OSK_E_NOT_INIT = 0x8002B301,
    OSK_E_INIT = 0x8002B302,
    OSK_E_PARAM = 0x8002B303,
    OSK_E_NOT_LOADED = 0x8002B304,
    OSK_E_LOADED = 0x8002B305,
};
constexpr uint32_t OSK_TEXT_MAX = 512;
constexpr uint32_t OSK_RESULT_OK = 0, OSK_RESULT_NO_TEXT = 3;
constexpr uint32_t OSK_FIELD_LIMIT = 8; // input field: +0 prompt, +4 initial text, +8 maximum length

enum ImeError : uint32_t {
    IME_E_PARAM = 0x80040603,
    IME_E_FULL = 0x80040604,
};
constexpr uint32_t IME_CONTEXTS = 4, IME_CHARS_MAX = 255;

// Host side: the text later loads answer with (null: no change); at most 512 bytes kept.
void cellOskDialogSetDefaultResponse(const char* text);

uint64_t cellOskDialogInit(HLE_ARGS);
uint64_t cellOskDialogEnd(HLE_ARGS);
uint64_t cellOskDialogLoadAsync(HLE_ARGS);    // r3 container, r4 dialog parameters, r5 input field
uint64_t cellOskDialogUnloadAsync(HLE_ARGS);  // r3 output record
uint64_t cellOskDialogGetInputText(HLE_ARGS); // r3 output record
uint64_t cellOskDialogAbort(HLE_ARGS);
uint64_t cellImeJpOpen(HLE_ARGS);  // r3 input-mode word*, r4 handle*
uint64_t cellImeJpClose(HLE_ARGS); // r3 handle
uint64_t cellImeJpAddChar(HLE_ARGS);
uint64_t cellImeJpBackspace(HLE_ARGS);
uint64_t cellImeJpGetInputString(HLE_ARGS); // r3 handle, r4 buffer*, r5 count*
