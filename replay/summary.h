#pragma once
// The replay file's summary line (one JSON object for outside tools) and the JSON quoting that
// every replay-side JSON text uses.
#include <cstdint>
#include <string>

#include "replay/model.h"

// The JSON string literal of a text, quotes included: control bytes as \u00XX, other bytes as
// they are.
std::string replay_json_quote(const std::string& text);
// The summary line of a snapshot with `frames` input frames, line feed included.
std::string replay_summary_line(const ReplayContent& snapshot, uint32_t frames, bool names_kept);
