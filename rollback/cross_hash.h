#pragma once
// Brings one gathered sync region into the reference build's canonical form: pointer fields of the
// European online build become the reference build's values, and any value no rule knows counts.
#include <cstdint>

constexpr uint32_t RB_TYPED_POINTER_FIELDS = 88;

// True when the word at reference address `field` holds a guest pointer.
bool rb_is_typed_pointer_field(uint32_t field);
// Resolves a pointer value by the known-pointer rules for the edition; false when none matches.
bool rb_resolve_pointer(uint32_t value, bool eu_online, uint32_t* us_value);

uint32_t cross_hash(uint32_t us_base, uint8_t* data, uint32_t length, bool eu_online);
