#pragma once
// What cellJpgEnc and cellPngEnc share: four encoder slots per library holding the configuration
// read at Create, and an encode through stb_image_write whose compressed size alone reaches the
// guest.
#include <cstdint>
#include <vector>

#include "src/core/hle/hle_registry.h"

enum EncoderKind { ENCODER_JPEG, ENCODER_PNG };

constexpr uint32_t ENCODER_SLOTS = 4;
constexpr uint32_t ENCODER_ATTR_MEMORY = 0x100000;
constexpr uint32_t ENCODER_DEFAULT_QUALITY = 85;
// Larger pictures are refused as a bad argument: stb_image_write counts in int.
constexpr uint32_t ENCODER_SIDE_MAX = 8192;

// The library's codes: bad argument or handle, no slot or no host memory, the writer failed.
struct EncoderCodes {
    uint32_t bad, no_memory, writer;
};
EncoderCodes encoder_codes(EncoderKind kind);

uint32_t encoder_query_attr(EncoderKind kind, uint32_t out);
uint32_t encoder_create(EncoderKind kind, uint32_t config, uint32_t handle_at);
uint32_t encoder_destroy(EncoderKind kind, uint32_t handle);
uint32_t encoder_encode(EncoderKind kind, uint32_t handle, uint32_t source, uint32_t output);
// The same, with the compressed bytes (which the guest never sees) in `encoded`.
uint32_t encoder_encode_bytes(EncoderKind kind, uint32_t handle, uint32_t source, uint32_t output,
                              std::vector<uint8_t>* encoded);
uint32_t encoder_reset(EncoderKind kind, uint32_t handle);

// The handlers: r3 as the function's first argument, and so on.
uint64_t cellJpgEncQueryAttr(HLE_ARGS); // r4 out
uint64_t cellJpgEncCreate(HLE_ARGS);    // r3 configuration, r4 handle destination
uint64_t cellJpgEncDestroy(HLE_ARGS);
uint64_t cellJpgEncEncode(HLE_ARGS); // r3 handle, r4 source picture, r5 output record
uint64_t cellJpgEncReset(HLE_ARGS);
uint64_t cellPngEncQueryAttr(HLE_ARGS);
uint64_t cellPngEncCreate(HLE_ARGS);
uint64_t cellPngEncDestroy(HLE_ARGS);
uint64_t cellPngEncEncode(HLE_ARGS);
uint64_t cellPngEncReset(HLE_ARGS);
