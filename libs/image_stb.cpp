#include "libs/image_stb.h"

#include "libs/image_dec.h"

#define STBI_NO_PNM
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_NO_TGA
#define STBI_NO_BMP
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_MAX_DIMENSIONS IMAGE_SIDE_MAX
// stb_image copies a PNG chunk of length 0 with a null destination (harmless, but undefined):
// clang's sanitizer is told not to stop on that inside stb_image.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("nonnull-attribute"))), apply_to = function)
#endif
#include <stb_image.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

bool image_stb_info(const uint8_t* data, uint32_t size, int* w, int* h, int* comp) {
    if (size > INT32_MAX) return false;
    return stbi_info_from_memory(data, static_cast<int>(size), w, h, comp) != 0;
}

uint8_t* image_stb_load(const uint8_t* data, uint32_t size, int* w, int* h, int want_components) {
    if (size > INT32_MAX) return nullptr;
    int comp;
    return stbi_load_from_memory(data, static_cast<int>(size), w, h, &comp, want_components);
}

void image_stb_free(uint8_t* pixels) {
    stbi_image_free(pixels);
}

const char* image_stb_reason() {
    const char* r = stbi_failure_reason();
    return r ? r : "unknown";
}
