#pragma once
// The write-fault tracer: the pages of chosen guest ranges are made read-only for a window of
// frames, each write fault is counted with the writing thread, guest function, chain and page, and
// the page opens again so that the game goes on. The ranges come from QV_RB_WFT, or with "diff"
// from the pages a re-simulation differed in. A test tool.
#include <cstdint>
#include <string>
#include <vector>

#include "host/fault.h"

constexpr int RB_WFT_CHAIN = 10;               // lifted frames in a chain key
constexpr uint32_t RB_WFT_RANGES = 256;        // configured or given ranges the tracer keeps
constexpr uint32_t RB_WFT_PROTECTED = 0x10000; // pages one arm closes at most (256 MB)
constexpr uint32_t RB_WFT_REPORT_WRITERS = 16; // writers logged on standard error at most

struct RbWftRange {
    uint32_t address, length;
};
struct RbWftConfig {
    bool diff = false;
    std::vector<RbWftRange> ranges; // diff: one placeholder {0, 0}
};

// QV_RB_WFT's text: "diff", or address:length pairs (hexadecimal) separated by runs of commas,
// up to the first malformed pair. Nothing configured for null or empty text.
RbWftConfig rb_wft_parse(const char* text);
// QV_RB_WFT_ADDR: hexadecimal, rounded down to a multiple of 4; 0 for none or malformed text.
uint32_t rb_wft_addr_parse(const char* text);

struct RbWftSettings {
    const char* ranges = nullptr;  // QV_RB_WFT
    const char* all = nullptr;     // QV_RB_WFT_ALL
    const char* address = nullptr; // QV_RB_WFT_ADDR
    const char* addrs = nullptr;   // QV_RB_WFT_ADDRS
};
// Reads the settings once (later calls keep the first answer); `rb_wft_setup` reads the environment.
void rb_wft_setup_from(const RbWftSettings& s);
void rb_wft_setup();
bool rb_wft_enabled();
bool rb_wft_diff_mode();
void rb_wft_arm();
void rb_wft_arm_pages(const uint32_t* pages, uint32_t count);
void rb_wft_report(const char* label);
bool rb_wft_armed();
int rb_wft_handler(const HostFault* f);
// Unconfigured and disarmed again; the handler stays in the chain (tests).
void rb_wft_reset();
