#pragma once
// What SPU jobs run on host threads wrote: the guest pages job PUTs filled, a per-thread hash of
// every byte they PUT, and a copy of the last job's local store.
#include <cstdint>

constexpr uint32_t SPU_JOB_PAGES_BASE = 0x40000000;
constexpr uint32_t SPU_JOB_PAGES_END = 0x46000000;
constexpr uint32_t SPU_JOB_PAGE = 0x1000;
constexpr uint32_t SPU_JOB_PAGE_COUNT = (SPU_JOB_PAGES_END - SPU_JOB_PAGES_BASE) / SPU_JOB_PAGE;
constexpr uint32_t SPU_JOB_BLOCK = 64;  // one bit of a page's word

void spu_job_pages_enable(int flag);
bool spu_job_pages_recording();
// The bitmap, one 64-bit word per page; its first guest address and page count where asked.
const uint64_t* spu_job_pages_bitmap(uint32_t* base, uint32_t* count);
void spu_job_pages_clear();
// Marks the 64-byte blocks that [ea, ea + size) covers whole, while the thread runs a job.
void spu_job_pages_mark(uint32_t ea, uint32_t size);

// The job loader's per-thread state: inside a job, and the hash it seeds.
void spu_job_set_active(int active);
bool spu_job_active();
void spu_job_hash_seed(uint64_t seed);
// The process-wide switch of the output hash.
void spu_job_hash_enable(int on);
bool spu_job_hash_on();
// Folds one PUT into the thread's hash (64-bit FNV-1a of the address, the size, then the bytes).
void spu_job_hash_put(uint32_t ea, const uint8_t* bytes, uint32_t size);
uint64_t spu_job_hash_get();

// The local-store snapshot. It is the store of whichever thread finished a job last and is read by
// others, so both sides go through a lock and the reader gets a copy, never the store. The store is
// kept where it lies rather than copied (256 KB after every job): the caller must leave it alone
// until a later call hands it back. Answers the store kept before, now the caller's again (null
// when none); null keeps none.
const uint8_t* spu_job_ls_snapshot_keep(const uint8_t* ls);
void spu_job_ls_snapshot_publish(uint32_t id);
// Copies `size` bytes from `offset` of the snapshot when `id` is not 0, is the published id and a
// snapshot is present; false otherwise or when the range leaves the store.
bool spu_job_ls_snapshot_for(uint32_t id, uint32_t offset, void* out, uint32_t size);
// Sets the thread's snapshot switch; returns 1 when snapshots are now off, else 0.
int spu_job_ls_snapshot_enable(int flag);
int spu_job_ls_snapshot_enabled();
