// cellPamf on headers of the stand-in's writer: verification's checks in order, the reader record,
// stream choice, filter ids, stream information, entry points and their iterators, and headers
// whose offsets point past their own bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/kernel_test_support.h"
#include "libs/cellPamf.h"
#include "title/image/pamf_writer.h"

namespace {

// The empty braces zero the info bytes, so a test sets just those it checks.
PamfStreamDesc stream(uint8_t coding, uint8_t id, uint8_t sub, std::vector<PamfEntryPoint> eps = {}) {
    PamfStreamDesc s{coding, id, sub, {}, std::move(eps)};
    return s;
}

// The header most tests start from has four streams: video with three entry points, two audio
// streams and user data. Tests refer to them by index 0 to 3, so a change of order here breaks
// them.
PamfHeaderDesc movie() {
    PamfHeaderDesc d;
    d.data_units = 100;
    // Each entry point ends with its time stamp and its position in 2048-byte units. Times and
    // positions both rise, as verification requires, and the last position, 40, is within the 100
    // data units.
    PamfStreamDesc v =
        stream(PAMF_CODING_AVC, 0xE0, 0, {{1, 3, 0x100, 0}, {2, 2, 0x2000, 10}, {1, 1, 0x4000, 40}});
    v.info[0] = 77;   // profile
    v.info[1] = 31;   // level
    v.info[2] = 0xC4; // flags, frame-rate code 4
    v.info[3] = 1;    // aspect
    v.info[9] = 20;   // width / 16
    v.info[11] = 11;  // height / 16
    v.info[20] = 0x50;
    v.info[21] = 1, v.info[22] = 2, v.info[23] = 3;
    v.info[24] = 0x91;
    v.info[25] = 7;
    d.streams.push_back(v);
    PamfStreamDesc a = stream(PAMF_CODING_ATRAC3PLUS, 0xBD, 0x00);
    a.info[2] = 2, a.info[3] = 1;
    d.streams.push_back(a);
    // The low digit of 0x41 is the channel, so this is LPCM channel 1, at index 2.
    PamfStreamDesc l = stream(PAMF_CODING_LPCM, 0xBD, 0x41);
    l.info[2] = 2, l.info[3] = 1, l.info[4] = 0x40;
    d.streams.push_back(l);
    d.streams.push_back(stream(PAMF_CODING_USER_DATA, 0xBD, 0x20));
    return d;
}

// Where a header lies in guest memory, and its length in units.
struct Loaded {
    uint32_t addr = 0;
    uint64_t size = 0;
    uint32_t units = 0;
};

// Copies the header alone, with no stream data behind it. Each call takes its own scratch memory,
// so damage done to one header does not carry over to the next.
Loaded place(const std::vector<uint8_t>& h) {
    Loaded l;
    l.addr = test_scratch(static_cast<uint32_t>(h.size()));
    std::memcpy(vm_base + l.addr, h.data(), h.size());
    l.units = static_cast<uint32_t>(h.size() / PAMF_UNIT);
    return l;
}

// The size a complete file would have, header plus data. Widening units first keeps the
// multiplication in 64 bits.
uint64_t file_size(const Loaded& l, const PamfHeaderDesc& d) {
    return (uint64_t{l.units} + d.data_units) * PAMF_UNIT;
}

void poke32(uint32_t at, uint32_t v) {
    put_be32(at, v);
}

// Also shows the order of the checks: magic comes before version, and the version is tested even
// when the attribute is 0.
TEST(Pamf, VersionsAndMagic) {
    PamfHeaderDesc d = movie();
    for (char v : {'0', '1'}) {
        d.version = v;
        Loaded l = place(pamf_write_header(d));
        EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY), 0u) << v;
    }
    // The loop leaves d at version '1', so only the changed last digit, at byte 7, makes this
    // header unacceptable.
    Loaded l = place(pamf_write_header(d));
    vm_base[l.addr + 7] = '2';
    EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY), PAMF_E_VERSION);
    uint32_t reader = test_scratch(PAMF_READER_BYTES);
    EXPECT_EQ(pamf_reader_initialize(reader, l.addr, 0, 0), PAMF_E_VERSION);
    // The bad version digit is still in place, so PAMF_E_MAGIC here proves that the magic is
    // looked at first.
    vm_base[l.addr] = 'X';
    EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY), PAMF_E_MAGIC);
    EXPECT_EQ(pamf_verify_header(0, 0, PAMF_ATTR_VERIFY), PAMF_E_ARG);
}

// A file size of 0 means unknown and skips the comparison. Any other size must equal header plus
// data exactly, so one byte more and one byte less are both refused.
TEST(Pamf, FileSizeAndOffsets) {
    PamfHeaderDesc d = movie();
    Loaded l = place(pamf_write_header(d));
    uint32_t off = test_scratch(8), size = test_scratch(8);
    EXPECT_EQ(pamf_get_stream_offset_and_size(l.addr, 0, off, size), 0u);
    EXPECT_EQ(be64_at(off), uint64_t{l.units} * PAMF_UNIT);
    EXPECT_EQ(be64_at(size), uint64_t{d.data_units} * PAMF_UNIT);
    EXPECT_EQ(pamf_get_stream_offset_and_size(l.addr, file_size(l, d), off, size), 0u);
    EXPECT_EQ(pamf_get_stream_offset_and_size(l.addr, file_size(l, d) + 1, off, size), PAMF_E_HEADER);
    EXPECT_EQ(pamf_verify_header(l.addr, file_size(l, d) - 1, PAMF_ATTR_VERIFY), PAMF_E_HEADER);
    EXPECT_EQ(pamf_get_header_size2(l.addr, 0, PAMF_ATTR_MINIMUM, size), 0u);
    // The minimum header ends where a fifth stream entry would begin: it takes in all four entries
    // but not the entry points behind them.
    EXPECT_EQ(be64_at(size), pamf_entry_offset(4));
    poke32(l.addr + PAMF_OFF_UNITS, 0);
    EXPECT_EQ(pamf_get_stream_offset_and_size(l.addr, 0, off, size), PAMF_E_HEADER);
}

// Each check of the second step, one damage each.
TEST(Pamf, VerificationChecks) {
    // at is the offset in the header and width the number of bytes to overwrite, 1, 2 or 4. In the
    // third row the end time becomes 0x100, equal to the start time, so equality is refused as
    // well.
    struct Damage {
        const char* what;
        uint32_t at, width, value;
    } const table[] = {
        {"L1 too long", PAMF_OFF_L1, 4, 0x7FFFFFFF},
        {"end upper part", PAMF_OFF_END_HI, 2, 1},
        {"start not before end", PAMF_OFF_END_LO, 4, 0x100},
        {"no second block", PAMF_OFF_BLOCK2, 1, 0},
        {"L2 too long", PAMF_OFF_L2, 4, 0x7FFFFFFF},
        {"start copy", PAMF_OFF_START_COPY, 4, 5},
        {"no table", PAMF_OFF_TABLE_FLAG, 1, 0},
        {"L3 too long", PAMF_OFF_L3, 4, 0x7FFFFFFF},
        {"count copy", PAMF_OFF_COUNT_COPY, 4, 3},
        {"no streams", PAMF_OFF_COUNT, 1, 0},
        {"entries past the header", PAMF_OFF_COUNT, 1, 200},
    };
    for (const Damage& t : table) {
        // A new header for each row keeps a single damage in play; otherwise an earlier one could
        // cause the refusal.
        Loaded l = place(pamf_write_header(movie()));
        if (t.width == 1) vm_base[l.addr + t.at] = static_cast<uint8_t>(t.value);
        // Header fields are big-endian, so a small 16-bit value goes into the second byte.
        if (t.width == 2)
            vm_base[l.addr + t.at] = 0, vm_base[l.addr + t.at + 1] = static_cast<uint8_t>(t.value);
        if (t.width == 4) poke32(l.addr + t.at, t.value);
        // The count is stored twice. Without raising the copy too, the row would fail on the
        // mismatch and never reach the check that 200 entries fit in the header.
        if (t.at == PAMF_OFF_COUNT && t.value == 200) poke32(l.addr + PAMF_OFF_COUNT_COPY, 200);
        EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY), PAMF_E_HEADER) << t.what;
    }
}

// A stream is identified by type and channel together. Repeating the pair is a header error,
// sharing just the channel is fine, and an unknown coding has its own error code.
TEST(Pamf, StreamTableChecks) {
    PamfHeaderDesc d = movie();
    d.streams.push_back(stream(PAMF_CODING_AVC, 0xE0, 0)); // same type and channel
    EXPECT_EQ(pamf_verify_header(place(pamf_write_header(d)).addr, 0, 1), PAMF_E_HEADER);
    d = movie();
    d.streams.push_back(stream(PAMF_CODING_M2V, 0xE0, 0)); // another type on channel 0
    EXPECT_EQ(pamf_verify_header(place(pamf_write_header(d)).addr, 0, 1), 0u);
    d = movie();
    d.streams.push_back(stream(0x77, 0xBD, 0));
    EXPECT_EQ(pamf_verify_header(place(pamf_write_header(d)).addr, 0, 1), PAMF_E_CODING);
    // Decreasing positions fail, unless the header is a minimum one.
    d = movie();
    // The positions now run 0, 10, 5, so the third lies before the second.
    d.streams[0].eps[2].pos_units = 5;
    Loaded l = place(pamf_write_header(d));
    EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY), PAMF_E_HEADER);
    EXPECT_EQ(pamf_verify_header(l.addr, 0, PAMF_ATTR_VERIFY | PAMF_ATTR_MINIMUM), 0u);
    uint32_t reader = test_scratch(PAMF_READER_BYTES), it = test_scratch(16), ts = test_scratch(8);
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, 0, 3), 0u);
    // Verification let the bad positions through, so a reader opened as minimum must refuse both
    // ways of getting an iterator rather than hand out unchecked entry points.
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_index(reader, 0, it), PAMF_E_EP_MIN);
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_time_stamp(reader, ts, it), PAMF_E_EP_MIN);
    // A position past the data, an offset without a count.
    d = movie();
    // The data is 100 units long, so position 101 is beyond it.
    d.streams[0].eps[2].pos_units = d.data_units + 1;
    EXPECT_EQ(pamf_verify_header(place(pamf_write_header(d)).addr, 0, 1), PAMF_E_HEADER);
    l = place(pamf_write_header(movie()));
    // Stream 1 has no entry points, so an offset to some contradicts its count of zero.
    poke32(l.addr + pamf_entry_offset(1) + 8, 0x300);
    EXPECT_EQ(pamf_verify_header(l.addr, 0, 1), PAMF_E_HEADER);
}

// Checks the reader record in guest memory first, then the calls that select a current stream,
// then the queries that depend on that selection.
TEST(Pamf, ReaderRecordAndStreams) {
    PamfHeaderDesc d = movie();
    Loaded l = place(pamf_write_header(d));
    uint32_t reader = test_scratch(PAMF_READER_BYTES);
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, file_size(l, d), PAMF_ATTR_VERIFY), 0u);
    EXPECT_EQ(be64_at(reader), uint64_t{l.units} * PAMF_UNIT);
    EXPECT_EQ(be32_at(reader + 20), 41u);
    // The word at 32 is the current stream's index and the one at 52 the address of its entry.
    // Initializing selects stream 0, whose entry is 136 bytes into the header.
    EXPECT_EQ(be32_at(reader + 32), 0u);
    EXPECT_EQ(be32_at(reader + 36), l.addr);
    EXPECT_EQ(be32_at(reader + 52), l.addr + 136);
    EXPECT_EQ(pamf_reader_get_number_of_streams(reader), 4u);
    // The audio type is a group that covers both the ATRAC3plus and the LPCM stream.
    EXPECT_EQ(pamf_reader_get_number_of_specific_streams(reader, PAMF_TYPE_AUDIO), 2u);
    EXPECT_EQ(pamf_reader_get_number_of_specific_streams(reader, PAMF_TYPE_VIDEO), 1u);
    EXPECT_EQ(pamf_reader_get_number_of_specific_streams(reader, PAMF_TYPE_USER_DATA), 1u);
    EXPECT_EQ(pamf_reader_get_mux_rate_bound(reader), 0x1234u);
    EXPECT_EQ(pamf_reader_set_stream_with_index(reader, 2), 0u);
    EXPECT_EQ(pamf_reader_get_stream_index(reader), 2u);
    EXPECT_EQ(pamf_reader_set_stream_with_index(reader, 4), PAMF_E_ARG);
    // Choosing by type returns the index of the stream found, here 2, whereas choosing by index
    // returns 0 on success.
    EXPECT_EQ(pamf_reader_set_stream_with_type_and_channel(reader, PAMF_TYPE_LPCM, 1), 2u);
    EXPECT_EQ(pamf_reader_set_stream_with_type_and_channel(reader, PAMF_TYPE_LPCM, 2), PAMF_E_NO_STREAM);
    EXPECT_EQ(pamf_reader_set_stream_with_type_and_channel(reader, 6, 0), PAMF_E_ARG);
    // The index counts within the audio group: 0 is stream 1 and 1 is stream 2.
    EXPECT_EQ(pamf_reader_set_stream_with_type_and_index(reader, PAMF_TYPE_AUDIO, 1), 2u);
    EXPECT_EQ(pamf_reader_set_stream_with_type_and_index(reader, PAMF_TYPE_AUDIO, 2), PAMF_E_NO_STREAM);
    uint32_t t = test_scratch(4), ch = test_scratch(4), f = test_scratch(16);
    // The choice just before failed and must leave the selection alone, so this still describes
    // stream 2, LPCM channel 1.
    EXPECT_EQ(pamf_reader_get_stream_type_and_channel(reader, t, ch), 0u);
    EXPECT_EQ(vm_base[t], PAMF_TYPE_LPCM);
    EXPECT_EQ(vm_base[ch], 1);
    EXPECT_EQ(pamf_reader_get_es_filter_id(reader, f), 0u);
    EXPECT_EQ(be32_at(f), 0xBDu);
    EXPECT_EQ(be32_at(f + 4), 0x41u);
    EXPECT_EQ(be32_at(f + 8), 0u);
    // The filter id is the type's base plus the channel: 0xE0 + 3 = 0xE3 for AVC. Private streams
    // keep 0xBD in the first word and put the channel in the second, so AC3 channel 2 gives 0x30 +
    // 2 = 0x32.
    EXPECT_EQ(pamf_stream_type_to_es_filter_id(PAMF_TYPE_AVC, 3, f), 0u);
    EXPECT_EQ(be32_at(f), 0xE3u);
    EXPECT_EQ(be32_at(f + 8), 1u);
    EXPECT_EQ(pamf_stream_type_to_es_filter_id(PAMF_TYPE_AC3, 2, f), 0u);
    EXPECT_EQ(be32_at(f + 4), 0x32u);
    EXPECT_EQ(pamf_stream_type_to_es_filter_id(6, 0, f), PAMF_E_ARG);
    uint32_t tm = test_scratch(8);
    // The flag selects the start time (false) or the end time (true); the checks read the low word
    // of the 64-bit result.
    EXPECT_EQ(pamf_reader_get_time(reader, tm, false), 0u);
    EXPECT_EQ(be32_at(tm + 4), 0x100u);
    EXPECT_EQ(pamf_reader_get_time(reader, tm, true), 0u);
    EXPECT_EQ(be32_at(tm + 4), 0x10000u);
}

// Each type has its own output size: 32 bytes for AVC, 24 for M2V and 8 for LPCM. A smaller buffer
// is refused.
TEST(Pamf, StreamInfo) {
    Loaded l = place(pamf_write_header(movie()));
    uint32_t reader = test_scratch(PAMF_READER_BYTES), out = test_scratch(64);
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, 0, 1), 0u);
    EXPECT_EQ(pamf_reader_get_stream_info(reader, out, 31), PAMF_E_ARG);
    ASSERT_EQ(pamf_reader_get_stream_info(reader, out, 32), 0u);
    // Points at the output buffer itself, so the later checks through o see whatever the latest
    // call wrote.
    const uint8_t* o = vm_base + out;
    EXPECT_EQ(o[0], 77);
    EXPECT_EQ(o[1], 31);
    EXPECT_EQ(o[2], 1);
    EXPECT_EQ(o[3], 1);
    EXPECT_EQ(o[4], 3); // reduced by one
    // The header stores sizes divided by 16: 20 * 16 = 320 wide and 11 * 16 = 176 high. They are
    // 16-bit fields at 10 and 12, hence the mask on one word and the shift on the next.
    EXPECT_EQ(be32_at(out + 8) & 0xFFFF, 320u);
    EXPECT_EQ(be32_at(out + 12) >> 16, 176u);
    EXPECT_EQ(o[22], 0x50 >> 5);
    EXPECT_EQ(o[24], 1);
    EXPECT_EQ(o[27], 1);
    EXPECT_EQ(o[29], 1);
    EXPECT_EQ(o[31], 7);
    ASSERT_EQ(pamf_reader_set_stream_with_index(reader, 2), 0u);
    ASSERT_EQ(pamf_reader_get_stream_info(reader, out, 8), 0u);
    EXPECT_EQ(be32_at(out), 1u);
    EXPECT_EQ(o[4], 2);
    EXPECT_EQ(be32_at(out + 4) & 0xFFFF, 1u);
    ASSERT_EQ(pamf_reader_set_stream_with_index(reader, 3), 0u);
    // 64 bytes would be enough for the other types, so it is the user data type that is refused
    // and not the size.
    EXPECT_EQ(pamf_reader_get_stream_info(reader, out, 64), PAMF_E_ARG);
    // MPEG-2 maps its profile-and-level byte and keeps the frame-rate code.
    PamfHeaderDesc d;
    PamfStreamDesc m = stream(PAMF_CODING_M2V, 0xE1, 0);
    m.info[0] = 0x44;
    m.info[2] = 0x05;
    d.streams.push_back(m);
    l = place(pamf_write_header(d));
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, 0, 0), 0u);
    ASSERT_EQ(pamf_reader_get_stream_info(reader, out, 24), 0u);
    EXPECT_EQ(o[0], 3);
    EXPECT_EQ(o[3], 5);
    // Changes the first info byte, 16 bytes into the entry, without initializing again. The reader
    // takes the information from the header on each call, so the result goes from 3 to 1.
    vm_base[l.addr + pamf_entry_offset(0) + 16] = 0x48;
    ASSERT_EQ(pamf_reader_get_stream_info(reader, out, 24), 0u);
    EXPECT_EQ(o[0], 1);
}

// Covers the search by time, the moves with their limits, and the byte values of an entry point.
TEST(Pamf, EntryPoints) {
    Loaded l = place(pamf_write_header(movie()));
    uint32_t reader = test_scratch(PAMF_READER_BYTES), it = test_scratch(16), ep = test_scratch(24),
             ts = test_scratch(8);
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, 0, 1), 0u);
    EXPECT_EQ(pamf_reader_get_number_of_ep(reader), 3u);
    struct Case {
        uint32_t hi, lo, index;
    } const times[] = {{0, 0, 0}, {0, 0x1FFF, 0}, {0, 0x2000, 1}, {0, 0x3FFF, 1}, {1, 0, 2}};
    for (const Case& c : times) {
        put_be32(ts, c.hi);
        put_be32(ts + 4, c.lo);
        ASSERT_EQ(pamf_reader_get_ep_iterator_with_time_stamp(reader, ts, it), 0u);
        EXPECT_EQ(be32_at(it + 4), c.index) << c.lo;
    }
    ASSERT_EQ(pamf_reader_get_ep_iterator_with_index(reader, 2, it), 0u);
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_index(reader, 3, it), PAMF_E_ARG);
    // A move stops at the ends and returns the steps it really took: from index 2, -5 gives -2,
    // and from 0, +100 gives 2.
    EXPECT_EQ(pamf_ep_iterator_move(it, -5, ep), -2);
    EXPECT_EQ(be32_at(it + 4), 0u);
    EXPECT_EQ(be32_at(ep), 1u);
    // Entry points store lengths and positions in units, and the calls give bytes: 3 units are
    // 6144 bytes, and position 40 is 81920.
    EXPECT_EQ(be32_at(ep + 4), 3u * 2048);
    EXPECT_EQ(pamf_ep_iterator_move(it, 100, ep), 2);
    EXPECT_EQ(be64_at(ep + 16), 40ull * 2048);
    EXPECT_EQ(be32_at(ep + 12), 0x4000u);
    EXPECT_EQ(pamf_ep_iterator_get_ep(it, ep), 0u);
    EXPECT_EQ(pamf_ep_iterator_get_ep(0, ep), PAMF_E_ARG);
    // A stream without entry points.
    ASSERT_EQ(pamf_reader_set_stream_with_index(reader, 1), 0u);
    // With nothing to choose from, the search fails and does not fall back to a first entry.
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_time_stamp(reader, ts, it), PAMF_E_NO_EP);
}

// Attribute 0 reads no further than the header's own units; an iterator outside guest memory is
// refused.
TEST(Pamf, OffsetsPastTheHeader) {
    Loaded l = place(pamf_write_header(movie()));
    uint32_t reader = test_scratch(PAMF_READER_BYTES), it = test_scratch(16), ep = test_scratch(24),
             ts = test_scratch(8);
    ASSERT_EQ(pamf_reader_initialize(reader, l.addr, 0, 0), 0u);
    poke32(l.addr + pamf_entry_offset(0) + 8, 0x7FFFFFF0); // entry points far past the header
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_index(reader, 0, it), PAMF_E_HEADER);
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_time_stamp(reader, ts, it), PAMF_E_HEADER);
    // The count is still 3 in the header, but it is reported as 0 because the points cannot be
    // read.
    EXPECT_EQ(pamf_reader_get_number_of_ep(reader), 0u);
    poke32(l.addr + pamf_entry_offset(0) + 8, 2048 - 12); // the last one past the header's end
    // Index 0 is refused too: the whole list has to fit in the header, not just the point asked
    // for.
    EXPECT_EQ(pamf_reader_get_ep_iterator_with_index(reader, 0, it), PAMF_E_HEADER);
    // A current entry the game moved out of the header.
    put_be32(reader + 52, l.addr + 2048 - 8);
    EXPECT_EQ(pamf_reader_get_es_filter_id(reader, ep), PAMF_E_ARG);
    // The word at 12 is the address of the current entry point. Eight bytes below the 4 GB limit,
    // a full point no longer fits.
    put_be32(it + 12, 0xFFFFFFF8u);
    EXPECT_EQ(pamf_ep_iterator_get_ep(it, ep), PAMF_E_ARG);
    put_be32(it + 4, 0);
    put_be32(it + 8, 4);
    // The iterator calls above all failed, so its words are set by hand. Moves return signed step
    // counts, hence the cast on the error code.
    EXPECT_EQ(pamf_ep_iterator_move(it, 1, ep), static_cast<int32_t>(PAMF_E_ARG));
    // A stream count that runs the table past the header: no streams.
    Loaded m = place(pamf_write_header(movie()));
    // The copy of the count stays at 4, but attribute 0 does not compare them, so initialization
    // succeeds and the reader acts as if the table were empty.
    vm_base[m.addr + PAMF_OFF_COUNT] = 250;
    ASSERT_EQ(pamf_reader_initialize(reader, m.addr, 0, 0), 0u);
    EXPECT_EQ(pamf_reader_get_number_of_streams(reader), 0u);
    EXPECT_EQ(pamf_reader_set_stream_with_index(reader, 0), PAMF_E_ARG);
    // A header with no second block is left half-filled.
    vm_base[m.addr + PAMF_OFF_BLOCK2] = 0;
    EXPECT_EQ(pamf_reader_initialize(reader, m.addr, 0, 0), PAMF_E_HEADER);
    // The failed call leaves all ones as the current stream index, so the record selects no
    // stream.
    EXPECT_EQ(be32_at(reader + 32), 0xFFFFFFFFu);
}

} // namespace
