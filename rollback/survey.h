#pragma once
// The dirty-page survey of the measure mode: at each frame boundary, which 4 KB guest pages the
// frame wrote (the host's write watch), one line per frame, an optional park of the main thread to
// see what other threads write meanwhile, and every M frames a summary of the hot and warm pages.
#include <cstdint>
#include <vector>

#include "src/core/calls/ppu_context.h"

constexpr uint32_t RB_SURVEY_PAGES = 0x100000;
constexpr uint16_t RB_SURVEY_SATURATED = 0xFFFF;
constexpr uint32_t RB_SURVEY_CLASSES = 4; // main, data, mid, stack

struct RbSurveyRegion {
    uint64_t offset; // from the guest base
    uint64_t size;
    uint32_t protection;
};

struct RbSurveySettings {
    uint32_t park_every = 120;
    uint32_t park_ms = 50;
    uint32_t summary_every = 300;
};

struct RbSurvey {
    uint8_t* memory = nullptr; // null: vm_base
    RbSurveySettings settings;
    bool started = false;
    bool watch_failed = false;
    uint32_t failure_lines = 0;
    std::vector<RbSurveyRegion> regions;
    std::vector<uint16_t> frame_counts, park_counts;
    uint32_t frames_counted = 0, parks_counted = 0;
    std::vector<void*> buffer;
    double start_s = 0, previous_s = 0;
    uint32_t calls = 0;
};

extern RbSurvey rb_survey;

// The settings from QV_RB_PARK_EVERY, QV_RB_PARK_MS and QV_RB_SUMMARY (atol).
RbSurveySettings rb_survey_settings_from_env();

void rb_survey_regions(RbSurvey& s);
// One write-watch pass with reset over the listed regions: counts per page (saturating) and per
// class; the number of pages reported.
uint32_t rb_survey_count(RbSurvey& s, std::vector<uint16_t>& counts, uint32_t* classes);
void rb_survey_summary(const char* name, std::vector<uint16_t>& counts, uint32_t counted);
// One frame boundary: frame number, ms to the last user command and flip.
void rb_survey_frame_at(RbSurvey& s, const PpuContext* ctx, uint32_t frame, double uc_ms, double flip_ms);

// The frame hook: the survey's own count of boundaries is the frame number.
void rb_survey_frame(const PpuContext* ctx);
