#pragma once
// What cellGifDec, cellJpgDec and cellPngDec share: four main handles and eight stream slots per
// library, a source read from a guest file or borrowed from guest memory, the header query and
// the whole-image decode through stb_image, and the guest records each library writes.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum ImageKind { IMAGE_GIF, IMAGE_JPEG, IMAGE_PNG };

constexpr uint32_t IMAGE_MAINS = 4;
constexpr uint32_t IMAGE_SLOTS = 8;
constexpr uint32_t IMAGE_PATH_MAX = 1023;
// stb_image refuses larger images before it decodes: a guest buffer of one is far beyond any
// image the game ships, and the host block it would need is refused too.
constexpr uint32_t IMAGE_SIDE_MAX = 8192;
constexpr uint32_t IMAGE_THREAD_OUT = 0x10000;
constexpr uint32_t IMAGE_SOURCE_FILE = 0, IMAGE_SOURCE_BUFFER = 1;
constexpr uint32_t IMAGE_COLOUR_ARGB = 20;

// The library's error n (1, 2, 3, 4, 5, 7) is base + n.
enum ImageError : uint32_t {
    IMAGE_E_HEADER = 1,
    IMAGE_E_DECODE = 2,
    IMAGE_E_ARG = 3,
    IMAGE_E_SEQ = 4,
    IMAGE_E_BUSY = 5,
    IMAGE_E_SOURCE = 7,
};

struct ImageSource {
    uint32_t select = 0;
    std::string path;
    uint64_t file_offset = 0;
    uint32_t file_size = 0;
    uint32_t buffer = 0, buffer_size = 0;
};

struct ImageHeader {
    uint32_t width = 0, height = 0, components = 0, colour_space = 0;
    uint32_t screen[6] = {}; // GIF: the logical screen descriptor's fields
};

struct ImageParams {
    uint32_t words[7] = {};
    uint32_t colour_space = 0;
    uint32_t downscale = 1; // JPEG
};

struct ImageSlot {
    bool in_use = false;
    uint32_t main = 0;
    ImageSource source;
    std::vector<uint8_t> owned; // a file's bytes
    bool loaded = false, owns = false;
    uint32_t borrowed = 0, size = 0;
    ImageHeader header;
    bool header_read = false;
    ImageParams params;
    bool params_set = false;
};

struct ImageLibrary {
    ImageLibrary(const char* t, uint32_t base, ImageKind k) : tag(t), error_base(base), kind(k) {}
    const char* tag; // "cellPngDec"
    uint32_t error_base;
    ImageKind kind;
    std::mutex lock;
    bool mains[IMAGE_MAINS] = {};
    ImageSlot slots[IMAGE_SLOTS];
    uint32_t error(ImageError n) const { return error_base + n; }
};

ImageLibrary& image_library(ImageKind kind);

uint32_t image_create(ImageLibrary& lib, uint32_t handle_at, uint32_t thread_out);
uint32_t image_destroy(ImageLibrary& lib, uint32_t main);
// `source` is null when the record address was 0.
uint32_t image_open(ImageLibrary& lib, uint32_t main, uint32_t sub_at, const ImageSource* source,
                    uint32_t info_at);
uint32_t image_read_header(ImageLibrary& lib, uint32_t sub, uint32_t record_at);
uint32_t image_set_parameter(ImageLibrary& lib, uint32_t sub, uint32_t in_at, uint32_t out_at);
// `control_at` only for PNG (0 for none).
uint32_t image_decode(ImageLibrary& lib, uint32_t sub, uint32_t data_at, uint32_t control_at,
                      uint32_t out_at);
uint32_t image_close(ImageLibrary& lib, uint32_t sub);

// Output components and colour space for a requested colour space (the libraries' table).
uint32_t image_out_components(ImageKind kind, uint32_t colour_space);
uint32_t image_out_colour(ImageKind kind, uint32_t colour_space);
