// The practice folder's files as a damaged disk or another player leaves them: settings.txt
// parsed over the defaults keeps every field in its range, and a recordings file loads slots of
// at most 1200 words without START or SELECT, which write and read back unchanged. The same text
// as the training trace's range list keeps every range inside guest memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/practice_files.h"
#include "control/training_trace.h"
#include "fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    PracticeSettings s;
    practice_settings_read(text, &s);
    require(s.counter < PR_COUNTERS && s.restart < PR_RESTARTS);
    require(s.counter_every >= 1 && s.counter_every <= PR_COUNTER_EVERY_MAX);
    require(s.counter_slot >= 0 && s.counter_slot <= PR_COUNTER_SLOT_MAX);
    require(s.delay >= 0 && s.delay <= PR_DELAY_MAX);
    require(s.random_play <= 1 && s.switched <= 1 && s.back_turned <= 1);
    PracticeSettings back;
    require(practice_settings_read(practice_settings_text(s), &back));
    require(back.counter == s.counter && back.restart == s.restart && back.delay == s.delay &&
            back.counter_every == s.counter_every && back.counter_slot == s.counter_slot);

    TrainingTraceRange ranges[TRAINING_TRACE_RANGES_MAX];
    int n = training_trace_ranges_parse(text.c_str(), ranges);
    require(n >= 0 && n <= TRAINING_TRACE_RANGES_MAX);
    for (int i = 0; i < n; i++)
        require(ranges[i].address >= TRAINING_TRACE_ADDRESS_MIN && ranges[i].length >= 1 &&
                ranges[i].length <= TRAINING_TRACE_LENGTH_MAX && ranges[i].period >= 1 &&
                uint64_t{ranges[i].address} + ranges[i].length <= TRAINING_TRACE_END_MAX);

    static PracticeRecordings r, again;
    if (!practice_recordings_read(text, &r)) return 0;
    for (int i = 0; i < PR_SLOTS; i++) {
        require(r.counts[i] >= 0 && r.counts[i] <= PR_SLOT_FRAMES);
        for (int32_t f = 0; f < r.counts[i]; f++)
            require((r.slots[i][f] & ~PR_SLOT_MASK) == 0);
    }
    require(practice_recordings_read(practice_recordings_text(r), &again));
    for (int i = 0; i < PR_SLOTS; i++) {
        require(again.counts[i] == r.counts[i]);
        for (int32_t f = 0; f < r.counts[i]; f++)
            require(again.slots[i][f] == r.slots[i][f]);
    }
    return 0;
}
