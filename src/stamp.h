#pragma once

#include <time.h>

#include <cstdint>

#include "json_value.h"
#include "options.h"
#include "text.h"

namespace quorvane {

/// Reads the real-time clock.
using Clock = timespec (*)();
timespec read_realtime_clock();

/// Whole milliseconds since the epoch: 0 before it, saturating at the
/// largest unsigned 64-bit value.
std::uint64_t timestamp_ms(const timespec& now);

/// Stamps an object record in place: removes `_quorvane_source`, sets
/// `_shim_ts_ms`, and sets `_quorvane_source` to a non-empty label from
/// --source or QUORVANE_SOURCE. Any other record is left alone without
/// consulting the arguments, the environment or the clock.
void stamp_record(Document& record, const ArgList& args, EnvLookup env = process_env,
                  Clock clock = read_realtime_clock);

}  // namespace quorvane
