#pragma once

#include <cstddef>

#include "byte_buffer.h"
#include "json_value.h"

namespace quorvane {

/// Encodes `record` as one line of compact JSON: keys in byte order at
/// every level, the shim's escapes and number forms, then one line feed.
/// The line's only byte below 0x20 is that final line feed.
///
/// Written into `room` (an empty buffer) when it is given: the record's
/// spare text pages, say (Document::spare_text_pages), which a large
/// payload's line fills without a fresh page to touch.
ByteBuffer encode_line(const Document& record, ByteBuffer room = {});

/// Writes the wire form of a double (finite) at `out`; returns the end.
/// `out` must have room for 32 bytes.
char* write_double(char* out, double value);

}  // namespace quorvane
