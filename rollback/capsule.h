#pragma once
// "QVS2" state capsules: a self-contained image of every kept page of the state regions with the
// run-time exclusions that shaped it. Loading validates the whole capsule before guest memory is
// touched and, with the store running, starts its history afresh.
#include <cstdint>
#include <vector>

#include "rollback/state_store.h"

constexpr uint32_t RB_CAPSULE_HEADER = 12;
constexpr uint32_t RB_CAPSULE_RECORD = 4 + RB_PAGE;
constexpr uint32_t RB_CAPSULE_PAIRS_MAX = 4096;

void rb_put_u32le(std::vector<uint8_t>* out, uint32_t value);

// Whether `capsule` is whole and matches the page list its own pairs give (touches nothing).
bool rb_capsule_valid(const uint8_t* capsule, size_t size);

bool rb_store_capsule_save(const RbStore& s, std::vector<uint8_t>* out);
bool rb_store_capsule_load(RbStore& s, const uint8_t* capsule, size_t size);

bool rb_capsule_save(std::vector<uint8_t>* out);
bool rb_capsule_load(const std::vector<uint8_t>* capsule);
