#pragma once
// Diagnostics of SPURS task threads: the code of tasks without a translation (SPU_DUMP_MISS), a
// lifted task's local store after its run (SPU_LS_DUMP), the first dispatch's context-buffer
// candidates, the guest memory a created task's arguments point to (SPURS_TASKSET_TRACE) and the
// work descriptor of an image 3 task.
#include <cstdint>

// With SPU_DUMP_MISS naming a folder: writes the bytes of each new fingerprint (64 at most) to
// "<folder>/spujob_<fp>_<size>.bin" and tells the path.
void spurs_task_dump_miss(uint64_t fingerprint, const uint8_t* bytes, uint32_t size);
// With SPU_LS_DUMP = prefix: writes the 256 KB store to "<prefix>_img<image>.bin" and tells the path.
void spurs_task_dump_ls(const uint8_t* ls, int32_t image_id);
// For the first dispatch of the process with a nonzero argument: the eight words at +0xCC0 of each
// argument-record word that points into guest memory below 0x10000000.
void spurs_task_print_ctxbuf(uint32_t argument);
// With SPURS_TASKSET_TRACE: what a created task's argument words point to, on standard error.
void spurs_task_trace_create(const uint32_t argument[4], uint32_t id_address);
// An image 3 task with an argument above 0xFFFF: the 256-byte descriptor there, and for each of its
// words that points into guest memory outside 0x50000000..0xBFFFFFFF four words of what it points to.
void spurs_task_describe_image3(uint32_t argument);
