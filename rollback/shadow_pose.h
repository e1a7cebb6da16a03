#pragma once
// Shadow and pose diagnostics: with QV_RB_SHADOW_TRACE=1 the game's shadow-box fit writes one "S"
// line per fit into rb_shadow.log with the box and both players' pose hashes, the frame boundary
// adds one "B" line per frame with hashes of fixed game areas, and QV_RB_SHADOW_DUMP names frames
// whose raw pose buffers are written to files. US edition only.
#include <cstdint>
#include <string>

#include "src/core/calls/ppu_context.h"

// Edition addresses (US) and layout of the guest data the lines read.
constexpr uint32_t RB_POSE_PLAYERS = 0x10091AB0; // two player pointers
constexpr uint32_t RB_POSE_BLOCK_AT = 0x8A4;     // player + this: the pose block pointer
constexpr uint32_t RB_POSE_CURRENT_AT = 0x10, RB_POSE_PREVIOUS_AT = 0x14;
constexpr uint32_t RB_POSE_PHASE = 0x1008F070;
constexpr uint32_t RB_POSE_PROJECTION = 0x10627500, RB_POSE_PROJECTION_WORDS = 44;
constexpr uint32_t RB_POSE_RECORD_FLOATS = 0x100996C8;
constexpr uint32_t RB_SHADOW_FIT = 0x15A3A0;
constexpr uint32_t RB_POSE_HASHED = 0xD00, RB_POSE_PLAYER_HASHED = 0x8D0;
constexpr uint32_t RB_POSE_DUMP_BUFFER = 0xF30, RB_POSE_DUMP_BLOCK = 0x100;
constexpr uint32_t RB_POSE_EXCLUDED_BLOCK = 100;
constexpr long RB_SHADOW_FRAME_LIMIT = 400;

// FNV-1a 64 over guest bytes in memory order (unreadable bytes count as 0).
uint64_t rb_pose_hash(uint32_t address, uint32_t length);
// Whether QV_RB_SHADOW_DUMP's text names frame f (decimal, between commas once a comma is put
// before and after the text).
bool rb_shadow_dump_has(const char* list, uint32_t frame);
// QV_RB_SHADOW_TRACE_TO's limit: 400 for null or empty text, else atol's value.
long rb_shadow_frame_limit(const char* text);

void rb_shadow_init();
// The same on a given log path (tests): no gate, no setting read; the fit detoured when it can be.
void rb_shadow_start(const char* path);
bool rb_shadow_active();
void rb_shadow_fit_trace(PpuContext* ctx);
void rb_pose_frame(uint32_t frame, bool resimulating);
// The log closed and the settings forgotten (tests); the detour stays.
void rb_shadow_stop();
