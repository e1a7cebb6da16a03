#pragma once
// The access tracer: the 4 KB guest page holding one small range is closed, every read and write
// of the range is counted with the guest function and chain that made it, and each access
// completes by opening the page for exactly one instruction. A test tool (QV_RB_RFT).
#include <cstdint>

#include "host/fault.h"

constexpr int RB_RFT_CHAIN = 8;       // lifted frames in a key's chain
constexpr uint32_t RB_RFT_SLACK = 16; // an access beginning this far before the range counts

// QV_RB_RFT's text, "%x:%x" (start, length): false unless both are there and the length is not 0.
bool rb_rft_parse(const char* text, uint32_t* start, uint32_t* length);

// Decides once from QV_RB_RFT; later calls answer the decision.
bool rb_rft_setup();
// The same decision from a given text (null: unset).
bool rb_rft_setup_from(const char* text);
void rb_rft_arm();
void rb_rft_report(const char* label);
bool rb_rft_armed();
int rb_rft_handler(const HostFault* f);
// Undecided again, disarmed; the handler stays in the chain (tests).
void rb_rft_reset();
