/*
 * Copies a data pack from the disc to the hard disk when it can't be opened there, then fills in
 * the fighter array and both item characters. Paths, descriptors, byte counts and file data share
 * one scratch area in guest memory.
 */
#include "title/game/title_costumes.h"

#include <cstring>

#include "title/game/system.h"
#include "title/image/costume_data.h"
#include "title/title_layout.h"

namespace title {

namespace {

constexpr uint32_t kOpenRead = 0, kOpenWrite = 1, kOpenCreate = 0x40, kOpenTruncate = 0x200;
constexpr uint32_t kFolderMode = 0777;
constexpr uint32_t kPathFrom = kCostumeScratch, kPathTo = kCostumeScratch + 0x80,
                   kPathFolder = kCostumeScratch + 0x100;
// Both files are open at once during the copy, so each descriptor has its own slot.
constexpr uint32_t kFdIn = kCostumeScratch + 0x180, kFdOut = kCostumeScratch + 0x188,
                   kCount = kCostumeScratch + 0x190;
constexpr uint32_t kBuffer = kCostumeScratch + 0x200;
static_assert(kBuffer + kCostumeCopyPiece <= kCostumeScratch + kCostumeScratchBytes);

uint32_t fs(PpuContext* ctx, const char* name, std::initializer_list<uint64_t> args) {
    return low(library_call(ctx, nid_of(name), args));
}

void text(uint32_t at, const char* s) {
    write_guest_bytes(at, s, static_cast<uint32_t>(std::strlen(s)) + 1);
}

// Copies the disc's pack to the hard disk unless it is there already.
void install_pack(PpuContext* ctx) {
    text(kPathTo, title_costumes::kPackGuestPath);
    if (fs(ctx, "cellFsOpen", {kPathTo, kOpenRead, kFdOut, 0, 0}) == 0) {
        fs(ctx, "cellFsClose", {vm_read32(kFdOut)});
        return;
    }
    text(kPathFrom, title_costumes::kPackDiscPath);
    if (fs(ctx, "cellFsOpen", {kPathFrom, kOpenRead, kFdIn, 0, 0}) != 0) return;
    // Parents come first because a mkdir makes one level. Results are ignored, so folders that
    // exist already do no harm.
    for (const char* folder :
         {"/dev_hdd0/game", "/dev_hdd0/game/NPQZ70412", "/dev_hdd0/game/NPQZ70412/USRDIR"}) {
        text(kPathFolder, folder);
        fs(ctx, "cellFsMkdir", {kPathFolder, kFolderMode});
    }
    uint32_t in = vm_read32(kFdIn);
    if (fs(ctx, "cellFsOpen", {kPathTo, kOpenWrite | kOpenCreate | kOpenTruncate, kFdOut, 0, 0}) == 0) {
        uint32_t out = vm_read32(kFdOut);
        // A successful read of zero bytes ends the loop. A pack of two and a half pieces takes
        // three writes, the last one short, then a fourth read that returns 0. The write reuses
        // kCount for its own result, after its length has been taken from there.
        while (fs(ctx, "cellFsRead", {in, kBuffer, kCostumeCopyPiece, kCount}) == 0 && vm_read64(kCount) != 0)
            if (fs(ctx, "cellFsWrite", {out, kBuffer, vm_read64(kCount), kCount}) != 0) break;
        fs(ctx, "cellFsClose", {out});
    }
    fs(ctx, "cellFsClose", {in});
}

} // namespace

void title_costumes_begin(PpuContext* ctx) {
    install_pack(ctx);
    vm_write32(title_costumes::kFighterArray, kPadFighters[0]);
    vm_write32(title_costumes::kFighterArray + 4, kPadFighters[1]);
    for (int p = 0; p < 2; p++)
        vm_write16(kPadFighters[p] + title_costumes::kItemCharacterOffset,
                   title_costumes::kFighterItemCharacter[p]);
}

} // namespace title
