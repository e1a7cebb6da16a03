/*
 * Keeps a file of pipelines that earlier runs built, and replays it in the background so that
 * draws find them ready. ld_prewarm_run reads the records, has the caller's maker build each one
 * and publishes the results in a hash table of atomic slots, which ld_prewarm_lookup reads without
 * a lock. Once the replay has set `finished`, ld_prewarm_append adds newly built pipelines to the
 * file. That handover matters: it keeps the file and the claiming of slots with one thread at a
 * time.
 */
#include "live_draw/pso_prewarm.h"

#include <cstring>

#include "host/fs.h"
#include "host/process.h"

namespace {

constexpr char kMagic[4] = {'P', 'W', 'R', '1'};
constexpr uint64_t kSlotMix = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kSlotShift = 51; // the top 13 bits

// Multiplying spreads the key into the high bits, and the shift leaves 0 to 8191. Key 1 lands on
// 5062.
uint32_t home(uint64_t key) {
    return static_cast<uint32_t>((key * kSlotMix) >> kSlotShift);
}

bool read_all(std::FILE* f, void* out, uint64_t size) {
    return !size || std::fread(out, size, 1, f) == 1;
}

} // namespace

LdPrewarmSlot* ld_prewarm_find(LdPrewarmTable* t, uint64_t key, bool claim) {
    // Key 0 marks an empty slot, so it cannot be stored or found.
    if (!key) return nullptr;
    uint32_t a = home(key);
    for (uint32_t examined = 0; examined < LD_PREWARM_SLOTS; examined += 2, a = (a + 2) % LD_PREWARM_SLOTS) {
        for (uint32_t k = 0; k < 2; k++) {
            LdPrewarmSlot& s = t->slots[(a + k) % LD_PREWARM_SLOTS];
            uint64_t held = s.key.load(std::memory_order_acquire);
            if (held == key) return &s;
            if (held) continue;
            // Slots are not emptied again, so the first empty one on the path proves that the key
            // is absent.
            if (!claim) return nullptr;
            // The value is cleared before the key is released, so a reader that sees the key does
            // not see an older value. These are plain stores without a compare and swap, so two
            // threads must not claim at once.
            s.value.store(0, std::memory_order_relaxed);
            s.key.store(key, std::memory_order_release);
            return &s;
        }
    }
    return nullptr;
}

void ld_prewarm_build_tag(uint8_t out[LD_PREWARM_TAG_BYTES]) {
    HostFsStat st{};
    const char* program = host_program_path();
    uint64_t tag = 0x14650FB0739D0383ull;
    // Size and modification time go in byte by byte, low byte first, so a replaced program
    // normally gets a new tag and the old list is thrown away. If the program cannot be examined,
    // the tag is the starting constant.
    if (program && host_fs_stat(program, &st)) {
        const uint64_t parts[2] = {st.size, static_cast<uint64_t>(st.mtime)};
        for (uint64_t v : parts)
            for (int i = 0; i < 8; i++)
                tag = (tag ^ (v >> (8 * i) & 0xFF)) * 0x100000001B3ull;
    }
    std::memcpy(out, &tag, LD_PREWARM_TAG_BYTES);
}

uint64_t ld_prewarm_record_ok(const PsoPrewarmRecord& h) {
    // The lengths are bounded before ld_prewarm_run sizes a buffer from them, so a damaged header
    // cannot ask for a huge one.
    if (std::memcmp(h.magic, kMagic, 4) || h.vs_length > LD_PREWARM_MAX_BYTECODE ||
        h.ps_length > LD_PREWARM_MAX_BYTECODE || !h.vs_length || !h.ps_length ||
        h.words.input_count > GPU_MAX_INPUTS || h.words.color_count > GPU_MAX_TARGETS)
        return 0;
    uint64_t size = sizeof h + uint64_t{h.vs_length} + h.ps_length;
    return h.total == size ? size : 0;
}

std::vector<uint8_t> ld_prewarm_record(uint64_t draw_key, const LdLibraryKey& key,
                                       const LdPipelineWords& words, const void* vs, uint32_t vs_length,
                                       const void* ps, uint32_t ps_length) {
    PsoPrewarmRecord h{};
    std::memcpy(h.magic, kMagic, 4);
    h.total = static_cast<uint32_t>(sizeof h + uint64_t{vs_length} + ps_length);
    h.draw_key = draw_key;
    h.key_lo = key.lo;
    h.key_hi = key.hi;
    h.vs_length = vs_length;
    h.ps_length = ps_length;
    h.words = words;
    std::vector<uint8_t> out(h.total);
    // Layout: header, vertex bytecode, pixel bytecode. ld_prewarm_run finds the pixel part by
    // adding vs_length.
    std::memcpy(out.data(), &h, sizeof h);
    if (vs_length) std::memcpy(out.data() + sizeof h, vs, vs_length);
    if (ps_length) std::memcpy(out.data() + sizeof h + vs_length, ps, ps_length);
    return out;
}

void ld_prewarm_run(LdPrewarm* p, LdPrewarmMake make, void* context) {
    // Opened for writing too, because a damaged tail is cut off below. A missing file just means
    // there is nothing to replay.
    std::FILE* f = host_fs_open(p->path.c_str(), "r+b");
    if (f) {
        uint8_t tag[LD_PREWARM_TAG_BYTES];
        if (!read_all(f, tag, sizeof tag) || std::memcmp(tag, p->tag, sizeof tag)) {
            std::fclose(f);
            // Records made under another tag are dropped whole; the next append then starts a new
            // file with the present tag.
            host_fs_unlink(p->path.c_str());
            f = nullptr;
        }
    }
    if (f) {
        uint64_t good_end = LD_PREWARM_TAG_BYTES;
        std::vector<uint8_t> code;
        PsoPrewarmRecord h{};
        while (read_all(f, &h, sizeof h)) {
            uint64_t size = ld_prewarm_record_ok(h);
            if (!size) break;
            code.resize(size - sizeof h);
            if (!read_all(f, code.data(), code.size())) break;
            // Moves on only after a whole record was read. After records of 5000 and 3000 bytes
            // and 700 stray ones, it stands 8000 past the tag and the file is cut there.
            good_end += size;
            p->counts.records++;
            LdPrewarmSlot* slot = ld_prewarm_find(p->table, h.draw_key, true);
            // A value already set means an earlier record had the same draw key; the first one
            // made wins.
            if (!slot || slot->value.load(std::memory_order_acquire)) {
                p->counts.skipped++;
                continue;
            }
            GpuPipeline* made = make(context, {&h, code.data(), code.data() + h.vs_length});
            if (made)
                slot->value.store(reinterpret_cast<uintptr_t>(made), std::memory_order_release),
                    p->counts.created++;
            else
                p->counts.failed++;
        }
        // A damaged tail goes, so that records appended after it are read by the next run.
        HostFsStat st{};
        if (host_fs_stat_open(f, &st) && st.size > good_end) host_fs_set_length(f, good_end);
        std::fclose(f);
    }
    // Set after the file is closed, since appends may open it from here on.
    p->finished.store(true, std::memory_order_release);
    std::fprintf(stderr, "[pso-prewarm] %u pipeline(s) created ahead, %u failed\n", p->counts.created,
                 p->counts.failed);
}

GpuPipeline* ld_prewarm_lookup(LdPrewarm* p, uint64_t key) {
    if (!p || !p->active.load(std::memory_order_acquire)) return nullptr;
    LdPrewarmSlot* s = ld_prewarm_find(p->table, key, false);
    uint64_t v = s ? s->value.load(std::memory_order_acquire) : 0;
    // Values up to LD_PREWARM_RECORDED are marks, not pointers: 0 for a claimed slot without a
    // pipeline, LD_PREWARM_RECORDED for a key that is just in the file.
    return v > LD_PREWARM_RECORDED ? reinterpret_cast<GpuPipeline*>(static_cast<uintptr_t>(v)) : nullptr;
}

bool ld_prewarm_append(LdPrewarm* p, uint64_t draw_key, const LdLibraryKey& key, const LdPipelineWords& words,
                       const void* vs, uint32_t vs_length, const void* ps, uint32_t ps_length) {
    // Pipelines built while the replay still runs are not recorded in this run.
    if (!p || !p->active.load(std::memory_order_acquire) || !p->finished.load(std::memory_order_acquire))
        return false;
    LdPrewarmSlot* slot = ld_prewarm_find(p->table, draw_key, true);
    if (!slot || slot->value.load(std::memory_order_acquire)) return false;
    std::FILE* f = host_fs_open(p->path.c_str(), "ab");
    if (!f) return false;
    bool ok = true;
    // An append stream may report position 0 until it writes: ask the end first.
    if (!host_fs_seek(f, 0, 2)) ok = false;
    // An empty file needs the tag first, or the next run would reject it.
    if (ok && host_fs_tell(f) == 0) ok = std::fwrite(p->tag, sizeof p->tag, 1, f) == 1;
    std::vector<uint8_t> record = ld_prewarm_record(draw_key, key, words, vs, vs_length, ps, ps_length);
    ok = ok && std::fwrite(record.data(), record.size(), 1, f) == 1;
    // Buffered data may fail to reach the disk until the close, so its result counts too. On
    // failure the slot stays 0 and a later append can try again.
    ok = std::fclose(f) == 0 && ok;
    if (ok) slot->value.store(LD_PREWARM_RECORDED, std::memory_order_release);
    return ok;
}
