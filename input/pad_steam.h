#pragma once
// Sony pads that Steam Input handles: its two VID/PID lists and its virtual pad list file.
#include <cstdint>

#include "input/pad_settings.h"

// An ignore list from a variable's value: the list itself, or "@file" naming a file.
void pad_parse_list(PadIdList* list, const char* text);
// The list's items from text: hexadecimal VID/PID pairs separated by commas and blanks.
void pad_parse_list_text(PadIdList* list, const char* text, int len);
// Whether SteamVirtualGamepadInfo's text lists the Sony pad with this PID.
bool pad_steam_info_lists(const char* text, int len, uint16_t pid);
// 1 when the pad is left to Steam Input (a live XInput device, Steam's virtual pad, must exist).
int pad_steam_virtual_list(uint16_t vid, uint16_t pid);
// Start-up: both lists from their variables, and the virtual list's file name.
void pad_steam_load_lists();
void pad_steam_start_message();
