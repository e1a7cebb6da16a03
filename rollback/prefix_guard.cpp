/*
 * Checks the live prefix block in guest memory against the bytes the executable's ELF image holds
 * for it, and packs selected guest ranges into the CRT1 block. The reference is read once through
 * the ELF reader and cached; each guard call then compares, optionally dumps the first failure to
 * disk, and writes its output. The result carries the number of unresolved differences in its high
 * 32 bits and the bytes written in its low 32.
 */
#include "rollback/prefix_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/file.h"
#include "src/core/memory/vm.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/platform/game_build.h"

namespace {

constexpr uint32_t kElfHeader = 64, kPhdrMin = 56, kPhdrMax = 128, kPtLoad = 1;
constexpr uint64_t kOffsetMax = 0x7FFFFFFF;
constexpr uint32_t kCallbackUs = 0x1B0, kCallbackEu = 0x1A8, kEuCompareEnd = 2880;
constexpr uint32_t kArgcAt = 0xB40, kArgvAt = 0xB44, kArgvWant = 0x10770000;

using Layout = RbPrefixLayout;
// Fields in order: base, length, offset of the callback word, then the four guest addresses whose
// bytes go into the CRT1 block.
constexpr Layout kUs = {
    RB_PREFIX_US, RB_PREFIX_US_BYTES, kCallbackUs, {0x1008E760, 0x1008E7A8, 0x1008E7F0, 0x1008E0F0}};
constexpr Layout kEu = {
    RB_PREFIX_EU, RB_PREFIX_EU_BYTES, kCallbackEu, {0x1008EFE0, 0x1008F028, 0x1008EF98, 0x1002B0D0}};

uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}
uint32_t guard_be32(const uint8_t* p) {
    return static_cast<uint32_t>(be(p, 4));
}

bool file_read(void* context, uint64_t offset, void* out, size_t n) {
    HostFileError error;
    return host_file_read_at(static_cast<HostFile*>(context), offset, out, n, &error);
}

void dump(const uint8_t* memory, const Layout& l, bool eu, const RbPrefixReference& ref, uint32_t unresolved,
          const char* reason, int first_mismatch) {
    static std::once_flag once;
    // Tested before the once flag, so a call with dumping switched off does not use up the single
    // dump per process.
    if (env_int("QV_NET_DESYNC_DUMP", 0) <= 0) return;
    std::call_once(once, [&] {
        if (memory)
            if (std::FILE* f = std::fopen("prefix_guard_actual.bin", "wb")) {
                std::fwrite(memory + l.base, 1, l.length, f);
                std::fclose(f);
            }
        if (std::FILE* f = std::fopen("prefix_guard_reference.bin", "wb")) {
            if (!ref.bytes.empty()) std::fwrite(ref.bytes.data(), 1, ref.bytes.size(), f);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen("prefix_guard_failure.json", "w")) {
            uint32_t callback = memory ? guard_be32(memory + l.base + l.callback) : 0;
            uint32_t argc = eu && memory ? guard_be32(memory + l.base + kArgcAt) : 0;
            uint32_t argv = eu && memory ? guard_be32(memory + l.base + kArgvAt) : 0;
            std::fprintf(
                f,
                "{\"schema\":1,\"base\":%u,\"length\":%u,\"program\":%u,\"reference_good\":%s,\"unresolved\":"
                "%u,"
                "\"reason\":\"%s\",\"first_immutable_mismatch_offset\":%d,\"callback_index\":%u,\"argc\":%u,"
                "\"argv\":%u}\n",
                l.base, l.length, game_program_id(), ref.good ? "true" : "false", unresolved, reason,
                first_mismatch, callback, argc, argv);
            std::fclose(f);
        }
    });
}

} // namespace

const RbPrefixLayout& rb_prefix_layout(bool eu_online) {
    return eu_online ? kEu : kUs;
}

bool rb_elf_read_guest_bytes(const RbFileReader& file, uint32_t address, uint32_t length,
                             std::vector<uint8_t>* out) {
    if (length == 0 || length > RB_ELF_READ_MAX || !out || !file.read) return false;
    uint8_t h[kElfHeader];
    if (!file.read(file.context, 0, h, sizeof h)) return false;
    // Bytes 4 and 5 are the ELF class and data encoding; 2 and 2 mean 64-bit and big-endian, which
    // is why every later field goes through be().
    if (std::memcmp(h,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        h[4] != 2 || h[5] != 2)
        return false;
    uint64_t size = file.size, phoff = be(h + 0x20, 8), phentsize = be(h + 0x36, 2), phnum = be(h + 0x38, 2);
    // phoff is checked against size first so that size - phoff cannot wrap. With at most 128
    // entries of a 16-bit size, the product cannot overflow either.
    if (phoff > size || phentsize < kPhdrMin || phnum < 1 || phnum > kPhdrMax ||
        phnum * phentsize > size - phoff)
        return false;
    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t at = phoff + i * phentsize;
        uint8_t ph[kPhdrMin];
        if (at > kOffsetMax || !file.read(file.context, at, ph, sizeof ph)) break;
        if (be(ph, 4) != kPtLoad) continue;
        uint64_t vaddr = be(ph + 0x10, 8), offset = be(ph + 0x08, 8), filesz = be(ph + 0x20, 8),
                 memsz = be(ph + 0x28, 8);
        // One malformed loadable segment fails the whole read, even if a later segment would hold
        // the range. The first test catches an address sum that wraps.
        if (vaddr + memsz < vaddr || offset > size || filesz > memsz || filesz > size - offset) return false;
        // The range must lie inside a single segment; one that straddles two is not pieced
        // together. The 64-bit sum keeps address + length from wrapping at 4 GB.
        if (address < vaddr || uint64_t{address} + length > vaddr + memsz) continue;
        out->assign(length, 0);
        uint64_t skip = address - vaddr;
        if (skip < filesz) {
            // Reads only the part backed by the file and leaves the rest at the zeroes assigned
            // above. With filesz 0x100, skip 0xF0 and length 0x20, 0x10 bytes are read and 0x10
            // stay zero.
            uint64_t n = std::min<uint64_t>(filesz - skip, length);
            if (!file.read(file.context, offset + skip, out->data(), n)) return false;
        }
        return true;
    }
    return false;
}

bool rb_elf_read_guest_bytes_path(const char* path, uint32_t address, uint32_t length,
                                  std::vector<uint8_t>* out) {
    if (!path || !out) return false;
    uint64_t size = 0;
    HostFileError error;
    HostFile* f = host_file_open_read(path, &size, &error);
    if (!f) return false;
    RbFileReader r = {f, size, file_read};
    bool ok = rb_elf_read_guest_bytes(r, address, length, out);
    host_file_close(f);
    return ok;
}

const RbPrefixReference& rb_prefix_reference() {
    // The static initialiser runs once even with concurrent callers, and a failed read is cached
    // too: it is not retried in this process.
    static const RbPrefixReference ref = [] {
        RbPrefixReference r;
        const Layout& l = game_program_id() == GAME_BUILD_EU_ONLINE ? kEu : kUs;
        r.good = rb_elf_read_guest_bytes_path(game_elf_path(), l.base, l.length, &r.bytes);
        if (!r.good) r.bytes.clear();
        return r;
    }();
    return ref;
}

uint64_t rb_prefix_guard_with(const uint8_t* memory, bool eu, const RbPrefixReference& ref, uint8_t* out,
                              uint32_t room) {
    const Layout& l = eu ? kEu : kUs;
    if (!out || !memory || room < RB_CRT1_BYTES || !ref.good) {
        dump(memory, l, eu, ref, 1, ref.good ? "short_or_missing_output" : "reference_unavailable", -1);
        // One unresolved item and zero bytes written; out is left untouched.
        return uint64_t{1} << 32;
    }
    const uint8_t* block = memory + l.base;
    uint32_t mismatches = 0;
    int first = -1;
    // A reference of another size counts as one mismatch, because comparing byte by byte could run
    // past its end.
    if (ref.bytes.size() != l.length) {
        mismatches = 1;
    } else {
        for (uint32_t i = 0; i < l.length; i++) {
            // The callback word may differ from the executable; its live value is reported in the
            // CRT1 block instead.
            if (i >= l.callback && i < l.callback + 4) continue;
            // In the EU layout the last eight bytes, 2880 to 2887, are the argc and argv words.
            // They are checked against fixed values below, not against the file.
            if (eu && i >= kEuCompareEnd) continue;
            if (block[i] != ref.bytes[i]) {
                if (first < 0) first = static_cast<int>(i);
                mismatches++;
            }
        }
    }
    uint32_t callback = ref.bytes.size() == l.length ? guard_be32(block + l.callback) : 0;
    bool crt_ok = !eu || (guard_be32(block + kArgcAt) == 1 && guard_be32(block + kArgvAt) == kArgvWant);
    if (eu && ref.bytes.size() == l.length && !crt_ok) mismatches++;
    if (mismatches)
        dump(memory, l, eu, ref, mismatches,
             eu && !crt_ok ? "crt_argument_invariant" : "immutable_byte_change", first);
    // The block is written even when mismatches were found, so a caller must look at the high half
    // of the result. Its size is 4 + 4 + 72 + 72 + 72 + 120 = 344 bytes.
    std::memcpy(out, "CRT1", 4);
    uint8_t cb[4] = {uint8_t(callback >> 24), uint8_t(callback >> 16), uint8_t(callback >> 8),
                     uint8_t(callback)};
    std::memcpy(out + 4, cb, 4);
    uint32_t at = 8;
    for (uint32_t i = 0; i < RB_CRT1_COPIES; i++) {
        std::memcpy(out + at, memory + l.copies[i], RB_CRT1_COPY_BYTES[i]);
        at += RB_CRT1_COPY_BYTES[i];
    }
    // Three mismatches give 0x300000158: 3 above, 344 (0x158) below.
    return (uint64_t{mismatches} << 32) + RB_CRT1_BYTES;
}

uint64_t rb_prefix_guard(const uint8_t* memory, uint8_t* out, uint32_t room) {
    return rb_prefix_guard_with(memory, game_program_id() == GAME_BUILD_EU_ONLINE, rb_prefix_reference(), out,
                                room);
}

uint32_t rb_prefix_guard(uint8_t (&block)[RB_PREFIX_GUARD_BYTES]) {
    static_assert(RB_PREFIX_GUARD_BYTES == RB_CRT1_BYTES);
    // Cleared first so that a guard which writes nothing still leaves defined contents. Only the
    // unresolved count is returned; 0 means the block matched.
    std::memset(block, 0, sizeof block);
    return static_cast<uint32_t>(rb_prefix_guard(vm_base, block, sizeof block) >> 32);
}
