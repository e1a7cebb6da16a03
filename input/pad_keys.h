#pragma once
// The keyboard as the sampling sees it: whether a window of ours has the focus and which virtual
// keys are held, or the keys named in PS3_KEYS_FAKE's file.
#include <cstdint>

// A window of the process has the focus (asked at most once per sampling).
bool pad_focus();
// The virtual key is held now (only meaningful with the focus).
bool pad_vk_held(int vk);

// The key codes named in a keys file's text: bit vk of held[8] for each token naming a key.
void pad_keys_parse(const char* text, int len, uint32_t held[8]);
// Reads at most cap - 1 bytes of a small file that another program rewrites at any time; 0 when it
// cannot be opened. The text ends with a 0.
int pad_read_small_file(const char* path, char* buf, int cap);
