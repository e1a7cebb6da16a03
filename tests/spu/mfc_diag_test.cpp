// Each diagnostic switch in a process of its own: switches are read once per process, and first-N
// limits count over the whole run.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "spu/coherency.h"
#include "spu/context.h"
#include "spu/job_output.h"
#include "spu/mfc_diag.h"
#include "spu/mfc.h"
#include "spu_test_support.h"
#include "src/core/memory/vm.h"

namespace {

constexpr uint32_t kEa = 0x10700000;  // guest bytes of these cases: a granule of their own
// Target of the PUTs whose rows expect a VRAM line.
constexpr uint32_t kVram = 0x40600000;

// An SPU issuing commands through the command channel.
struct Spu {
    // Owns the context. The methods are const because they change only what it points to, which
    // lets a temporary such as Spu(5) issue commands. Image 5 and SPU 2 are the defaults behind
    // "img=5" and "spu2" in the patterns.
    TestSpu t;
    explicit Spu(int32_t image = 5, uint32_t spu_id = 2) {
        t->image_id = image;
        t->spu_id = spu_id;
    }
    SpuContext* operator->() const { return t.get(); }
    SpuContext* get() const { return t.get(); }
    void cmd(uint32_t opcode, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t tag = 0) const {
        SpuContext* c = t.get();
        // The parameters must be in place first, because the write to MFC_CMD below is what starts
        // the command. For list commands the low address word holds the list's local store address
        // and the size is the list's length in bytes.
        c->mfc_lsa = lsa;
        c->mfc_eah = 0;
        c->mfc_eal = ea;
        c->mfc_size = size;
        c->mfc_tag_id = tag;
        SpuReg v = {opcode, 0, 0, 0};
        spu_wrch(c, MFC_CMD, &v);
    }
    void repeat(int n, uint32_t opcode, uint32_t lsa, uint32_t ea, uint32_t size) const {
        for (int i = 0; i < n; i++) cmd(opcode, lsa, ea, size);
    }
    // Writes the list into local store and issues it with tag 3. Each pair is a size and an
    // effective address; stall_at is the index of the element that stops the list, and -1 means
    // none.
    void list(uint32_t opcode, uint32_t dest, uint32_t list_lsa, std::vector<std::pair<uint32_t, uint32_t>> elems,
              int stall_at = -1) const {
        for (size_t i = 0; i < elems.size(); i++) {
            // A list element is 8 bytes, big-endian: the top bit of byte 0 is stall-and-notify,
            // bytes 2 and 3 hold the size, bytes 4 to 7 the low address word. 0x10700020 is thus
            // stored as 10 70 00 20.
            uint8_t* e = t->ls + list_lsa + 8 * i;
            e[0] = static_cast<int>(i) == stall_at ? 0x80 : 0;
            e[1] = 0;
            e[2] = static_cast<uint8_t>(elems[i].first >> 8);
            e[3] = static_cast<uint8_t>(elems[i].first);
            for (int k = 0; k < 4; k++) e[4 + k] = static_cast<uint8_t>(elems[i].second >> (24 - 8 * k));
        }
        cmd(opcode, dest, list_lsa, static_cast<uint32_t>(8 * elems.size()), 3);
    }
};

// Adds no separator, so the folder name must already end with one.
std::string temp_path(const char* leaf) { return testing::TempDir() + leaf; }

// One switch setting with the commands that trigger it. The body is a plain function pointer, so
// its lambda cannot capture and has to build its own SPU. The pattern is a regular expression that
// is searched for: ^ and $ rule out other output, and an empty one matches anything, leaving the
// verdict to the body.
struct DiagRow {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool (*body)();
    const char* expect;  // a pattern standard error must contain
};

// Rows may reuse the same guest addresses because each body runs in its own process and starts
// from fresh guest memory.
const std::vector<DiagRow>& rows() {
    static const std::vector<DiagRow> r = {
        {"always: list issue, stall and resume", {}, [] {
             Spu s;
             // The stall sits on element 1, at 0x1008. Two elements of 16 bytes have then been
             // moved, so the parked list continues at element 0x1010 with one left and destination
             // 0x2000 + 32 = 0x2020. Tag 3 gives the parked mask 1 << 3 = 0x8.
             s.list(MFC_GETL, 0x2000, 0x1000, {{16, kEa}, {16, kEa + 16}, {16, kEa + 32}}, 1);
             SpuReg v = {3, 0, 0, 0};
             spu_wrch(s.get(), MFC_WR_LIST_STALL_ACK, &v);
             // The acknowledge takes a tag number, not a mask. The first one resumed the list, so
             // this second one finds nothing parked and must only be reported.
             spu_wrch(s.get(), MFC_WR_LIST_STALL_ACK, &v);
             return true;
         },
         "\\[mfc-list\\] ISSUE img=5 cmd=0x44 dest_lsa=0x02000 list\n0x01000 size=0x18 \\(3 elems\\) tag=3\n"
         "\\[mfc-list\\] STALL img=5 tag=3 elem@0x01010 left=1 dest=0x02020 \\(SN raised, parked mask=0x8\\) "
         "loadJobState@12A0=00000000 00000000\n"
         "\\[mfc-list\\] RESUME img=5 tag=3 elem@0x01010 left=1\n\\[mfc-list\\] RESUME-ELEMS dest=0x02020 elems\n"
         "0x01010: 00000010 10700020 00000000 00000000\n"
         "\\[mfc-list\\] StallAck tag=3 but no parked list \\(parked mask=0x0\\)\n"},
        {"always: the job kernel's commands", {}, [] {
             Spu s;
             s->kernel_call_flag = 1;
             // Enough commands to reach the point where the trace switches itself off; the $ in
             // the pattern allows nothing after that notice.
             s.repeat(98, MFC_BARRIER, 0x40, 0, 0);
             return true;
         },
         "\\[spurs-pm\\] DMA cmd=0xC0 lsa=0x00040 ea=0x000000000 size=0x0 tag=0\n"
         "\\[spurs-pm\\] DMA trace suppressed from here\n$"},
        {"always: refused and skipped transfers, first 8 and 32", {}, [] {
             Spu s;
             std::string err = stderr_of([&] {
                 // The low four bits of the two addresses differ, 4 against 0, so the transfer is
                 // malformed. Ten attempts may print only 8 lines.
                 s.repeat(10, MFC_GET, 0x104, kEa, 16);
                 // 0xFFFFFFF0 + 32 runs past the top of the guest space. These are skipped and not
                 // rejected, and have a limit of their own: 32 lines out of 40.
                 s.repeat(40, MFC_GET, 0x100, 0xFFFFFFF0, 32);
             });
             ISO_CHECK(count_lines_with(err, "[mfc] REJECTED malformed transfer: img=5 pc=0x00000 cmd=0x40 lsa=0x00104 "
                                             "ea=0x10700000 size=16\n") == 8);
             ISO_CHECK(count_lines_with(err, "[spu-dma] SKIP GET img=5 pc=0x00000 lsa=0x00100 ea=0xFFFFFFF0 size=32 "
                                             "(EA not committed -- bad/garbage DMA target)\n") == 32);
             // A new SPU in the same process must stay silent too, since the limits belong to the
             // process and not to the context.
             std::string small = stderr_of([] { Spu(5).cmd(MFC_GET, 0x101, 0xFFFFFFF1, 4); });
             return small.empty();  // past the limit
         },
         ""},
        {"always: the wws batch GET", {}, [] {
             Spu s(2);
             std::memset(vm_base + kEa + 0x100, 0xAB, 16);
             s.cmd(MFC_GET, 0xC00, kEa + 0x100, 16);
             return true;
         },
         "\\[wws-batch\\] GET 0xC00 ea=0x010700100 size=0x10: ABABABAB ABABABAB ABABABAB ABABABAB\n"},
        {"always: the spin report at the 4,000,000th GETLLAR", {}, [] {
             Spu s;
             // One command more than the threshold, which shows that the report comes once and is
             // not repeated on the next GETLLAR.
             std::string err = stderr_of([&] { s.repeat(4000001, MFC_GETLLAR, 0x800, kEa + 0x180, 0); });
             ISO_CHECK(count_lines_with(err, "[spu-spin] img=5 pc=0x00000 lr=0x00000 GETLLAR ea=0x10700180 x4M; line: ") == 1);
             // GETLLAR takes a reservation, so the coherency layer is told to forget the SPU while
             // its context is still alive. The other rows that use GETLLAR do the same.
             spu_coh_spu_forget(s.get());
             return true;
         },
         ""},
        {"SPU_CMDHIST", {{"SPU_CMDHIST", "1"}}, [] {
             // The histogram counts by opcode and image, hence one line with all 300 commands.
             Spu(3).repeat(300, MFC_BARRIER, 0, 0, 0);
             return true;
         },
         "\\[cmdhist\\] 300 cmds\n   cmd=0xC0 img=3  300\n"},
        {"SPU_WATCHEA", {{"SPU_WATCHEA", "10700014"}}, [] {
             // The byte at the watched address is the high byte of the printed word, giving
             // 0x12000000. Only the first GET covers 0x10700014; the second starts at 0x10700020
             // and must print nothing.
             vm_base[kEa + 0x14] = 0x12;
             Spu s;
             s.cmd(MFC_GET, 0x100, kEa + 0x10, 16);
             s.cmd(MFC_GET, 0x100, kEa + 0x20, 16);
             return true;
         },
         "\\[watchea\\] n=1 spu2 cmd=0x40 ea=0x10700010 size=16 lsa=0x00100 pc=0x00000 -> \\[0x10700014\\]=0x12000000\n$"},
        {"SPU_WATCHLSA", {{"SPU_WATCHLSA", "108"}}, [] {
             Spu s;
             // The PUT reads 0x100 to 0x10F, which covers the watched local store address 0x108.
             s->ls[0x108] = 0x77;
             s.cmd(MFC_PUT, 0x100, kEa + 0x100, 16);
             return true;
         },
         "\\[watchlsa\\] n=1 spu2 cmd=0x20 ea=0x10700100 lsa=0x00100 size=16 pc=0x00000 -> LS\\[0x00108\\]=0x77000000\n"},
        {"SPU_ROWCOV", {{"SPU_ROWCOV", "10700800"}}, [] {
             // The target 0x10700840 lies 0x40 into the row, so all 4096 writes belong to the
             // second 64-byte block and its neighbours stay at 0.
             Spu(5).repeat(4096, MFC_PUT, 0x100, kEa + 0x840, 64);
             return true;
         },
         "\\[rowcov\\] 4096 puts touching row 0x10700800; writes per 64B block:\n  0 4096 0 "},
        {"SPU_VRAMPC", {{"SPU_VRAMPC", "1"}}, [] {
             Spu s;
             // The program counter decides which routine a PUT is credited to; 900 counts as
             // Host2Local_Body. With 1024 bytes per PUT, 20000 PUTs make exactly 20000 KB.
             s->pc = 900;
             s.repeat(20000, MFC_PUT, 0x100, kVram + 0x400, 1024);
             return true;
         },
         "\\[vramzone\\] buf0\\(0..959\\)=0KB buf1\\(960..1919\\)=20000KB tex\\(1920\\+\\)=0KB\n"
         "\\[vrampc\\] 20000 VRAM puts; BlockClear=0\\(0KB\\) Host2Local_Body=20000\\(20000KB\\)"},
        {"SPU_H2LSRC", {{"SPU_H2LSRC", "1"}}, [] {
             Spu s;
             // 900 is printed in hex as 0x00384. The VRAM side is left open in the pattern; only
             // the local store bytes are fixed.
             s->pc = 900;
             std::memset(s->ls + 0x100, 0x5A, 16);
             s.cmd(MFC_PUT, 0x100, kVram + 0x10, 16);
             return true;
         },
         "\\[h2lsrc\\] n=1 pc=0x00384 ea=0x40600010 size=16 LS=5A5A5A5A5A5A5A5A5A5A5A5A VRAM=.* differ\n"},
        {"SPU_PUTEA", {{"SPU_PUTEA", "1"}}, [] {
             Spu(5).repeat(8, MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[putea\\] spu2 cmd=0x20 ea=0x0000000010700000 size=16 lsa=0x00100\n"},
        {"SPU_PUTHIST", {{"SPU_PUTHIST", "1"}}, [] {
             Spu(5).repeat(4096, MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[put#1\\] img=5 pc=0x00000 ea=0x10700000 lsa=0x00100 size=16 cmd=0x20\n"},
        {"SPU_PUTHIST histogram", {{"SPU_PUTHIST", "1"}}, [] {
             // Same commands as the row above, but looking for the summary: 4096 PUTs of 16 bytes
             // are 65536 bytes, all in the first size class.
             Spu(5).repeat(4096, MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[puthist\\] 4096 puts\n   spu2 ea~0x700000  4096 puts  65536 bytes\n   spu2 sizes: <=16:4096 <=32:0"},
        {"SPU_DMA_REPEAT_LIMIT", {{"SPU_DMA_REPEAT_LIMIT", "3"}}, [] {
             // Four identical GETs are enough to cross the limit of 3.
             Spu(5).repeat(4, MFC_GET, 0x100, kEa, 16);
             return true;
         },
         "\\[spu-dma\\] img=5 pc=0x00000: 3 identical transfers to ea=0x10700000 -- halting the SPU "
         "\\(SPU_DMA_REPEAT_LIMIT\\)\n"},
        {"SPU_DMATRACE all", {{"SPU_DMATRACE", "all"}}, [] {
             vm_base[kEa + 0x40] = 0xC3;
             // A 4-byte transfer is legal here because both addresses end in the same four bits.
             // The dump must show those 4 bytes and no more.
             Spu(5).cmd(MFC_GET, 0x140, kEa + 0x40, 4, 1);
             return true;
         },
         "\\[DMA\\] SPU_DMATRACE armed for ALL images\n\\[DMA\\] img5 cmd=0x40 lsa=0x00140 ea=0x010700040 size=0x4 tag=1\n"
         "        got: C3 00 00 00\n"},
        {"SPU_DMATRACE one image", {{"SPU_DMATRACE", "7"}}, [] {
             // The pattern runs straight from the arming line to image 7, so a line for image 5 in
             // between would break the match.
             Spu(5).cmd(MFC_GET, 0x100, kEa, 16);
             Spu(7).cmd(MFC_GET, 0x100, kEa, 32);
             return true;
         },
         "armed for one image id \\(a bare number is an IMAGE ID, not on/off\\)\n\\[DMA\\] img7 cmd=0x40 lsa=0x00100 "
         "ea=0x010700000 size=0x20 tag=0\n        got: 00 00"},
        {"SPU_DMATRACE_ALL", {{"SPU_DMATRACE", "all"}, {"SPU_DMATRACE_ALL", "1"}}, [] {
             std::memset(vm_base + kEa + 0x200, 0x31, 16);
             Spu(22).cmd(MFC_GET, 0x200, kEa + 0x200, 16);
             // A GET of 16 bytes must not count as the big one, so the flag has to stay 0.
             return spu_img22_big_get_seen == 0;
         },
         "\\[DMA\\] GET data @LS0x00200 \\(from ea=0x010700200\\): 31 31 31"},
        {"SPU_DMATRACE_RAW", {{"SPU_DMATRACE_RAW", "1"}}, [] {
             Spu s(3);
             s->pc = 0x444;
             s.cmd(MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[bink-dmapc\\] NEW dma site pc=0x00444 PUT ea=0x10700000 size=0x10\n"},
        {"SPU_LS_DUMP_LIST", {{"SPU_LS_DUMP_LIST", "1800"}, {"SPU_LS_DUMP_FILE", temp_path("qvra_ls_dump.bin")}}, [] {
             Spu s;
             s->ls[0x3FFFF] = 0x99;
             // The switch names the list's local store address in hex, so the list has to be
             // placed at 0x1800 to trigger the dump.
             s.list(MFC_GETL, 0x2000, 0x1800, {{16, kEa}});
             FILE* f = std::fopen(temp_path("qvra_ls_dump.bin").c_str(), "rb");
             ISO_CHECK(f != nullptr);
             std::fseek(f, 0, SEEK_END);
             long size = std::ftell(f);
             std::fclose(f);
             // The dump holds the whole local store and the register file, so its size is the sum
             // of the two.
             return size == static_cast<long>(SPU_LS_SIZE + sizeof s->gpr);
         },
         "\\[mfc-list\\] LS dumped \\(list 0x01800 cmd 0x44 lsa 0x00002000\\)\n"},
        {"SPU_LS_DUMP_LIST to a path that cannot be written",
         {{"SPU_LS_DUMP_LIST", "1800"}, {"SPU_LS_DUMP_FILE", temp_path("missing-folder/ls.bin")}}, [] {
             // The dump does not create folders. A failed write is reported, and the command still
             // returns to the caller.
             Spu(5).list(MFC_GETL, 0x2000, 0x1800, {{16, kEa}});
             return true;
         },
         "\\[mfc-list\\] LS dump to .*missing-folder/ls.bin failed\n"},
        {"SPU_CMDDUMP", {{"SPU_CMDDUMP", "1"}}, [] {
             const uint8_t entry[8] = {0, 0, 0x3A, 0x21, 0, 0, 0, 9};  // kRunJob, OUTSHARE, WRITEIFDISC
             // The eight bytes are read as two big-endian words, printed as f and d.
             std::memcpy(vm_base + kEa + 0x300, entry, 8);
             Spu(2).cmd(MFC_GET, 0xC00, kEa + 0x300, 16);
             return true;
         },
         "\\[cmddump\\] list ea=0x010700300 size=0x10:\n   \\+0x000 f=00003A21 d=00000009  kRunJob         "
         " OUTSHARE WRITEIFDISC bufSet=2 buf=1\n"},
        {"SPU_TAGPROBE", {{"SPU_TAGPROBE", "1"}}, [] {
             Spu s(2);
             // The same value serves twice: as the mask it selects tags 0 and 1, and as the update
             // it is the upd=3 of the line. With all tags complete the status equals the mask.
             SpuReg v = {0x3, 0, 0, 0};
             spu_wrch(s.get(), MFC_WR_TAG_MASK, &v);
             spu_wrch(s.get(), MFC_WR_TAG_UPDATE, &v);
             return true;
         },
         "\\[tagprobe\\] img=2 upd=3 mask=0x3 completed=0xFFFFFFFF -> RdTagStat=0x3  \\(== mask: PROMOTE\\)\n"},
        {"WYLO_CRI_CHAIN", {{"WYLO_CRI_CHAIN", "1"}}, [] {
             Spu s;
             s.cmd(MFC_GET, 0xA00, 0x30023680, 16);
             // This switch changes the SPU and does not only print: the image goes from 5 to 23
             // and word 1 of r4 receives the address, so both are checked here.
             return s->image_id == 23 && s->gpr[4][1] == 0x0F000000;
         },
         "\\[cri-chain\\] taskset policy DMA'd to LS 0xA00 -> SPU image -> 23\n"
         "\\[cri-chain\\] injected r4 = taskset EA 0x0F000000 \\(synthetic\\)\n"},
        {"SPU_DMA_WATCH", {{"SPU_DMA_WATCH", "10700008"}}, [] {
             Spu(5).cmd(MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[dma-watch\\] pc=0x00000 cmd=0x20 lsa=0x00100 ea=0x10700000 size=16 covers 0x10700008\n"},
        {"SPU_IMG_DMA", {{"SPU_IMG_DMA", "5"}}, [] {
             std::memset(vm_base + kEa + 0x400, 0xE1, 16);
             Spu(5).cmd(MFC_GET, 0x100, kEa + 0x400, 16);
             // Same transfer from another image, which the filter must drop; the $ in the pattern
             // makes an extra line fail.
             Spu(6).cmd(MFC_GET, 0x100, kEa + 0x400, 16);
             return true;
         },
         "\\[img-dma\\] pc=0x00000 cmd=0x40 lsa=0x00100 ea=0x10700400 size=16 src=E1E1E1E1E1E1E1E1E1E1E1E1E1E1E1E1\n$"},
        {"SPU_DMA_RANGE", {{"SPU_DMA_RANGE", "10700000-10700100"}}, [] {
             Spu s;
             // Starts inside the range and ends beyond it, at 0x10700110, and is still logged. The
             // next one starts exactly at the upper limit, 0x10700100, which is no longer part of
             // the range.
             s.cmd(MFC_GET, 0x100, kEa + 0xF0, 32);
             s.cmd(MFC_GET, 0x100, kEa + 0x100, 32);
             return true;
         },
         "\\[dma-range\\] pc=0x00000 cmd=0x40 lsa=0x00100 ea=0x107000F0 size=32\n$"},
        {"SPU_DMA_LAX", {{"SPU_DMA_LAX", "1"}}, [] {
             Spu s;
             vm_base[kEa + 0x8] = 0x44;
             // The low address bits differ, 4 against 8, which is refused without the switch. With
             // it the bytes must really move, for the GET and also for the PUT to the low address
             // 0x8000.
             s.cmd(MFC_GET, 0x104, kEa + 0x8, 16);
             std::memset(s->ls + 0x200, 0x66, 16);
             s.cmd(MFC_PUT, 0x200, 0x8000, 16);
             return s->ls[0x104] == 0x44 && vm_base[0x8000] == 0x66;
         },
         ""},
        {"SPU_DMACHK", {{"SPU_DMA_LAX", "1"}, {"SPU_DMACHK", "1"}}, [] {
             // SPU_DMA_LAX is set as well, because a transfer with differing low address bits is
             // otherwise refused.
             Spu(5).cmd(MFC_GET, 0x104, kEa + 0x8, 16);
             return true;
         },
         "\\[dmachk\\] BAD pc=0x00000 cmd=0x40 lsa=0x00104 ea=0x10700008 size=16\n"},
        {"SPU_GETHIST", {{"SPU_GETHIST", "1"}}, [] {
             std::memset(vm_base + kEa + 0x500, 1, 64);
             Spu s;
             s.cmd(MFC_GET, 0x100, kEa + 0x500, 64);
             // This source was not written by the row, and the GET must add no second line.
             s.cmd(MFC_GET, 0x100, kEa + 0x600, 64);
             return true;
         },
         "\\[getea\\] spu=0x2 0x10700500 size=64 srcNonZero=10\n$"},
        {"SPU_MFC_TRACE", {{"SPU_MFC_TRACE", "2"}}, [] {
             Spu(5).cmd(MFC_GET, 0x100, kEa, 16);
             return true;
         },
         "\\[mfc-trace\\] img=5 pc=0x00000 cmd=0x40 lsa=0x00100 ea=0x10700000 size=16 \\(#1 this thread\\)\n"},
        {"SPU_MFC_TRACE ring PUTs", {{"SPU_MFC_TRACE", "1"}}, [] {
             // With the value 1, unlike the 2 of the row above, this PUT gives the ring line
             // alone; ^ and $ rule out a general trace line beside it.
             Spu(5).cmd(MFC_PUT, 0x100, 0x01000000, 16);
             return true;
         },
         "^\\[ring-PUT\\] img=5 pc=0x00000 ea=0x01000000 size=16 lsa=0x00100\n$"},
        {"SPU_DMA_SKIP_DUMP", {{"SPU_DMA_SKIP_DUMP", "1"}}, [] {
             Spu s;
             // The transfer is skipped, so the text is still in local store when the dump prints
             // it, with the zero bytes after it shown as dots.
             std::memcpy(s->ls + 0x100, "hello", 5);
             s.cmd(MFC_GET, 0x100, 0xFFFFFFF0, 32);
             return true;
         },
         "\\(EA not committed -- bad/garbage DMA target\\)\n  LS\\[0x00100\\] ascii: hello\\.\\.\\."},
        {"SPU_STACKEA_WATCH", {{"SPU_STACKEA_WATCH", "1"}}, [] {
             const uint8_t word[4] = {0x47, 0x0A, 0x12, 0x34};
             std::memcpy(vm_base + kEa + 0x700, word, 4);
             Spu(5).cmd(MFC_GET, 0x100, kEa + 0x700, 16);
             return true;
         },
         "\\[stackea\\] GET-payload has EA 0x470A1234 at LS 0x00100 \\(from ea=0x10700700 size=16 img=5\\)\n"},
        {"WYLO_DMA_IMG", {{"WYLO_DMA_IMG", "5"}, {"SPU_DMATRACE_ALL", "1"}}, [] {
             Spu(5).cmd(MFC_PUT, 0x100, kEa, 16);
             return true;
         },
         "\\[dmatrace\\] PUT lsa=0x00100 ea=0x10700000 size=16 img=5 pc=0x00000\n"},
        {"SPU_DUMP_GET", {{"SPU_DUMP_GET", "10700800"}}, [] {
             std::memset(vm_base + kEa + 0x800, 0x0F, 16);
             Spu s;
             s.cmd(MFC_GET, 0x100, kEa + 0x800, 16);
             // A repeat of the same GET must not dump again, which the $ in the pattern enforces.
             s.cmd(MFC_GET, 0x100, kEa + 0x800, 16);
             return true;
         },
         "\\[get-dump\\] img5 GET 0x10700800 size=16 pc=0x00000\n  \\+0x000: 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F 0F "
         "0F 0F\n$"},
        {"ZNB_SKIP_NULL_DMA", {{"ZNB_SKIP_NULL_DMA", "1"}}, [] {
             Spu s;
             vm_base[0x8000] = 0x55;
             // Source 0x55 and destination 0xFF are both nonzero, so a 0 afterwards means the
             // target was cleared, neither copied to nor left as it was.
             std::memset(s->ls + 0x100, 0xFF, 16);
             s.cmd(MFC_GET, 0x100, 0x8000, 16);
             return s->ls[0x100] == 0;
         },
         "\\[nulldma\\] img5 GET ea=0x00008000 size=16 -> ZEROED \\(skipped\\)\n"},
        {"SPU_OVL_DIAG", {{"SPU_OVL_DIAG", "1"}}, [] {
             Spu(6).cmd(MFC_GET, 0x20000, 0x800100, 0x200);
             return true;
         },
         "\\[ovl-load\\] plugin~0x00800000 -> LS 0x20000 size=512 pc=0x00000\n"},
        {"SPU_DMA_STACK_CHECK", {{"SPU_DMA_STACK_CHECK", "1"}}, [] {
             Spu s;
             // The GET writes 0x3EFF0 to 0x3F00F and so reaches 16 bytes above the stack pointer
             // at 0x3F000.
             s->gpr[1][0] = 0x3F000;
             s.cmd(MFC_GET, 0x3EFF0, kEa, 32);
             return true;
         },
         "\\[dma-stack\\] GET over the stack: cmd=0x40 lsa=0x3EFF0 size=0x20 ea=0x10700000 sp=0x3F000 pc=0x00000 img=5 "
         "ovl=0 task=0\n"},
        {"SPU_SMC_WATCH", {{"SPU_SMC_WATCH", "5"}}, [] {
             Spu(5).cmd(MFC_GET, 0x9F0, kEa, 32);
             return true;
         },
         "\\[spu-SMC\\] img=5 DMA-GET into CODE @0x009F0 size=32 ea=0x10700000 pc=0x00000\n"},
        {"SPU_GET_HAS", {{"SPU_GET_HAS", "CAFEF00D"}}, [] {
             const uint8_t word[4] = {0xCA, 0xFE, 0xF0, 0x0D};
             // Placed 8 bytes into the source, which is the off=0x8 of the line; the payload is
             // searched, not just its first word.
             std::memcpy(vm_base + kEa + 0x908, word, 4);
             Spu(5).cmd(MFC_GET, 0x100, kEa + 0x900, 16);
             return true;
         },
         "\\[mfc\\] GETHAS ea=0x10700900 size=0x10 off=0x8 lsa=0x00100 job@4000: 00000000 00000000\n"},
        {"SPU_GET_EA", {{"SPU_GET_EA", "10700A00:10700A10"}}, [] {
             Spu(5).cmd(MFC_GET, 0x100, kEa + 0xA00, 16);
             return true;
         },
         "\\[mfc\\] GETEA ea=0x10700a00 size=0x10 lsa=0x00100 job@4000: 00000000 00000000 00000000 00000000\n"},
        {"SPU_GET_EA list elements", {{"SPU_GET_EA", "10700A00:10700A10"}}, [] {
             // The address to match is in a list element and not in the command, so each element
             // has to be checked against the range.
             Spu(5).list(MFC_GETL, 0x2000, 0x1000, {{16, kEa + 0xA00}});
             return true;
         },
         "\\[mfc-list\\] GETL-elem ea=0x10700a00 size=0x10 lsa=0x02000 job@4000:"},
        {"SPU_PUT_EA", {{"SPU_PUT_EA", "10700A00-10700A10"}}, [] {
             // The range is written with a dash here, with a colon for SPU_GET_EA and with a comma
             // for SPU_PUT_RANGE; all three forms have to parse.
             Spu(5).list(MFC_PUTL, 0x2000, 0x1000, {{16, kEa + 0xA00}});
             return true;
         },
         "\\[mfc-list\\] PUTL-elem ea=0x10700a00 size=0x10 lsa=0x02000 job@4000:"},
        {"SPU_PUT_RANGE", {{"SPU_PUT_RANGE", "10700B00,10700B10"}}, [] {
             Spu s;
             std::memset(s->ls + 0x100, 0x21, 16);
             s.cmd(MFC_PUT, 0x100, kEa + 0xB00, 16);
             return true;
         },
         "\\[put-range\\] img=5 pc=0x00000 ea=0x10700B00 lsa=0x00100 size=16 cmd=0x20 data=21212121 21212121\n"},
        {"SPU_POISON_DMA", {{"SPU_POISON_DMA", "1"}}, [] {
             Spu s;
             const uint8_t poison[4] = {0xC7, 0x08, 0xC7, 0x08};
             // The pattern sits 4 bytes into the PUT, outside any watched region: hitregion=0 with
             // haspoison=1 shows that the content alone triggers the line.
             std::memcpy(s->ls + 0x104, poison, 4);
             s.cmd(MFC_PUT, 0x100, kEa + 0xC00, 16);
             return true;
         },
         "\\[POISON-DMA\\] img5 PUT ea=0x10700C00 size=0x10 lsa=0x100 hitregion=0 haspoison=1\n"},
        {"SPU_GET_RANGE", {{"SPU_GET_RANGE", "10700000:10701000"}}, [] {
             Spu s;
             // Three identical GETs may leave one line only; ^ and $ enclose the whole output.
             s.repeat(3, MFC_GET, 0x100, kEa + 0xD00, 16);
             return true;
         },
         "^\\[spu-get\\] img=5 pc=0x00000 ea=0x10700D00 -> LS 0x00100 size=0x10\n$"},
        {"SPU_DUMP_OVL", {{"SPU_DUMP_OVL", testing::TempDir() + ",0x4000"}}, [] {
             Spu s;
             s.cmd(MFC_GET, 0x4000, kEa + 0x1000, 0x100);
             // Continues the first GET in both local store and guest memory, so it is appended to
             // the same file, which is named after the first address. 0x100 + 0x100 gives the
             // 0x200 bytes checked below.
             s.cmd(MFC_GET, 0x4100, kEa + 0x1100, 0x100);
             FILE* f = std::fopen(temp_path("ovl_10701000.bin").c_str(), "rb");
             ISO_CHECK(f != nullptr);
             std::fseek(f, 0, SEEK_END);
             long size = std::ftell(f);
             std::fclose(f);
             return size == 0x200;
         },
         "\\[spu-ovl-dump\\] img=5 body ea=0x10701000 size=256 -> .*ovl_10701000.bin\n"},
        {"SPU_DUMP_OVL into a folder that is missing", {{"SPU_DUMP_OVL", temp_path("missing-folder")}}, [] {
             // The switch gives a folder and no address, and a load to local store 0 is then the
             // one dumped.
             Spu(5).cmd(MFC_GET, 0, kEa + 0x1000, 0x100);
             return true;
         },
         "\\[spu-ovl-dump\\] cannot write .*missing-folder/ovl_10701000.bin\n"},
        {"SPU_POLLTRACE", {{"SPU_POLLTRACE", "1"}}, [] {
             Spu s;
             // PUTLLUC needs no reservation, so no forget call follows.
             s.repeat(2000000, MFC_PUTLLUC, 0x800, kEa + 0x1800, 0);
             return true;
         },
         "\\[atomcnt\\] 2000000 atomic ops; last cmd=0xB0 ea=0x10701800\n"},
        {"SPU_ATOMTRACE", {{"SPU_ATOMTRACE", "1"}}, [] {
             Spu s(22);
             s.repeat(41, MFC_GETLLAR, 0x800, kEa + 0x1880, 0);
             spu_coh_spu_forget(s.get());
             return true;
         },
         "\\[atom\\] cmd=0xD0 ea=0x10701880 \\(img=22\\)\n\\[cri-atom\\] GETLLAR ea=0x10701880 line\\[0..0x30\\]: "
         "00000000 00000000 00000000 00000000 \\| "},
        {"SPU_ATOM_EA", {{"SPU_ATOM_EA", "10701910"}}, [] {
             Spu s;
             // The switch names 0x10701910, an address inside the 128-byte line at 0x10701900. The
             // watch must be rounded down to the line start, or it would not match the atomic
             // commands.
             s.cmd(MFC_GETLLAR, 0x800, kEa + 0x1900, 0);
             s.cmd(MFC_PUTLLC, 0x800, kEa + 0x1900, 0);
             spu_coh_spu_forget(s.get());
             return spu_atom_ea_watch.load() == kEa + 0x1900;
         },
         "\\[atom-ea\\] PUTLLC OK lr=0x00000 ea=0x10701900\n"},
        {"SPU_PUTLLC_WHY", {{"SPU_PUTLLC_WHY", "1"}}, [] {
             Spu s;
             s.cmd(MFC_GETLLAR, 0x800, kEa + 0x1980, 0);
             // Nothing writes the line after the GETLLAR, so the reservation holds and the store
             // succeeds. The context pointer differs from run to run and is left open in the
             // pattern.
             s.cmd(MFC_PUTLLC, 0x800, kEa + 0x1980, 0);
             spu_coh_spu_forget(s.get());
             return true;
         },
         "\\[putllc-ok\\] 1: img=5 ctx=.* ea=0x10701980 line=00000000 00000000"},
        {"SPU_LLARWATCH", {{"SPU_LLARWATCH", "10701A00"}}, [] {
             Spu s;
             s.cmd(MFC_GETLLAR, 0x800, kEa + 0x1A00, 0);
             spu_coh_spu_forget(s.get());
             return true;
         },
         "\\[llar\\] n=1 spu2 pc=0x00000 lsa=0x00800 ea=0x10701A00 mem=0x00000000 landed=0x00000000 "
         "mirror\\[0x10800\\]=0x00000000 r90=0x00000000\n"},
        {"SPU_LOCKGUARD", {{"SPU_LOCKGUARD", "10701B04"}}, [] {
             // The guarded word is two 16-bit halves. PUTLLUC moves it from 0005/0003 to 0006/0003
             // and must pass quietly; the plain PUT then jumps to 0008/0003 and is reported, with
             // the value left by the PUTLLUC as the old one.
             const uint8_t old_word[4] = {0, 5, 0, 3}, step[4] = {0, 6, 0, 3}, jump[4] = {0, 8, 0, 3};
             Spu s;
             std::memcpy(vm_base + kEa + 0x1B04, old_word, 4);
             // Offset 4 in the buffer matches offset 4 in the line, where the guarded address
             // 0x10701B04 lies.
             std::memcpy(s->ls + 0x804, step, 4);
             s.cmd(MFC_PUTLLUC, 0x800, kEa + 0x1B00, 0);
             std::memcpy(s->ls + 0x104, jump, 4);
             s.cmd(MFC_PUT, 0x100, kEa + 0x1B00, 16);
             return true;
         },
         "^\\[lockguard\\] PUT img=5 pc=0x00000 ea=0x10701B00 size=16: 0006/0003 -> 0008/0003\n$"},
        {"SPU_SN_DEFER", {{"SPU_SN_DEFER", "4"}}, [] {
             Spu s;
             // The only element carries the stall bit, which raises the event; the switch value
             // must then appear in the context as the deferral count.
             std::string err = stderr_of([&] { s.list(MFC_GETL, 0x2000, 0x1000, {{16, kEa}}, 0); });
             return s->irq_defer == 4;
         },
         ""},
    };
    return r;
}

TEST(MfcDiagnostics, EachSwitchPrintsItsLinesInAProcessOfItsOwn) {
    for (const DiagRow& row : rows()) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::string, std::string>> saved;
        for (auto& kv : row.env) {
            const char* old = host_getenv(kv.first.c_str());
            // A one-character string holding a zero byte stands for a variable that was not set.
            // The restore step looks at the first character and passes null in that case.
            saved.emplace_back(kv.first, old ? old : std::string(1, '\0'));
            // Set in the parent before the child starts, because a switch is read only once in a
            // process.
            host_setenv(kv.first.c_str(), kv.second.c_str());
        }
        // Standard error of a Windows process ends its lines with CR LF.
        std::string expect;
        for (const char* c = row.expect; *c; c++) expect += *c == '\n' ? std::string("\r?\n") : std::string(1, *c);
        // The child sets up guest memory of its own and exits 0 only if the body returned true, so
        // both the exit code and the pattern must hold. _Exit runs no cleanup and does not flush
        // streams, hence the explicit flush before it.
        EXPECT_EXIT(
            {
                test_guest_memory();
                bool ok = row.body();
                std::fflush(stderr);
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), expect);
        // Put back before the next row, so that its child sees only its own switches and whatever
        // the caller had set.
        for (auto& kv : saved) host_setenv(kv.first.c_str(), kv.second[0] ? kv.second.c_str() : nullptr);
    }
}

} // namespace
