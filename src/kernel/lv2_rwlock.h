#pragma once
// A read-only look into lv2 reader-writer locks (lv2_rwlock.cpp), for whoever must know that a
// thread sleeps in one before it goes on.
#include <cstdint>

int32_t lv2_rwlock_waiters(uint32_t id); // threads asleep waiting to read or write; -1 for a bad id
