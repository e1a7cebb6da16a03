#pragma once
// The image decoders' use of stb_image, in one unit of its own with the side cap.
#include <cstdint>

bool image_stb_info(const uint8_t* data, uint32_t size, int* w, int* h, int* comp);
// Null on failure; free with image_stb_free.
uint8_t* image_stb_load(const uint8_t* data, uint32_t size, int* w, int* h, int want_components);
void image_stb_free(uint8_t* pixels);
const char* image_stb_reason();
