#pragma once
// Writes movie files of the console's container: the header of whole 2048-byte units that names
// the streams and their entry points, and the program stream of 2048-byte packs behind it. Used by
// the stand-in's movie tool and by the tests, which also damage what it writes.
#include <cstdint>
#include <vector>

struct PamfEntryPoint {
    uint32_t index_n;   // 1 to 4
    uint32_t ref_units; // reference-picture offset in units, at least 1
    uint64_t pts;       // 48 bits
    uint32_t pos_units; // position in the data, in units
};

struct PamfStreamDesc {
    uint8_t coding, stream_id, sub_id;
    uint8_t info[32]; // entry bytes 16 to 47
    std::vector<PamfEntryPoint> eps;
};

struct PamfHeaderDesc {
    uint64_t start_pts = 0x100, end_pts = 0x10000;
    uint32_t mux_rate = 0x1234;
    uint32_t data_units = 0;
    char version = '1'; // "0041"; '0' for "0040"
    std::vector<PamfStreamDesc> streams;
};

// The header's bytes, a whole number of units.
std::vector<uint8_t> pamf_write_header(const PamfHeaderDesc& d);

// Offsets inside a written header, for tests that damage it.
uint32_t pamf_entry_offset(uint32_t stream);
uint32_t pamf_ep_table_offset(const PamfHeaderDesc& d, uint32_t stream);

// One packet of the program stream.
struct PsPacket {
    uint8_t stream_id; // 0xE0.., 0xBD, 0xBF
    uint8_t sub_id;    // first payload byte of 0xBD
    bool has_pts = false, has_dts = false;
    uint64_t pts = 0, dts = 0;
    std::vector<uint8_t> payload; // 0xBD: after the 4-byte private header (sub-stream id, 0, u16)
    uint16_t private_header = 0;  // 0xBD: that u16, on the first piece only
};

// Packs of 2048 bytes: each packet in a pack of its own, padded with a padding packet. Payloads
// larger than a pack are split over packets; time stamps go with the first piece.
std::vector<uint8_t> ps_write_packs(const std::vector<PsPacket>& packets);
// The largest payload one pack carries for a packet of this kind.
uint32_t ps_pack_payload(const PsPacket& p);

// The coding bytes and the pack size, for writers that do not include the library's header.
constexpr uint8_t PAMF_CODING_AVC_BYTE = 0x1B, PAMF_CODING_ATRAC3PLUS_BYTE = 0xDC,
                  PAMF_CODING_LPCM_BYTE = 0x80;
constexpr uint32_t PAMF_PACK_BYTES = 2048;
