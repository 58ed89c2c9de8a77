#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "byte_buffer.h"
#include "json_value.h"

namespace quorvane {

/// Bytes of spare capacity that parse_json needs behind the text: it reads
/// ahead in blocks and relies on a zero byte after the end.
inline constexpr std::size_t PARSE_PADDING_BYTES = 64;

/// Parses `text` (its size() bytes; capacity at least size() + PARSE_PADDING_BYTES)
/// as exactly one JSON text under the shim's acceptance rules, the whole
/// text checked as UTF-8 first. Strings are decoded in place and the
/// document keeps the buffer as its text store, so nothing is copied.
/// Nothing on any breach.
std::optional<Document> parse_json(ByteBuffer text);

/// The same, for text held elsewhere (tests, tools): copies it first.
std::optional<Document> parse_json(std::string_view text);

/// The ways the intake can read string values, each to the same rule: 16
/// bytes at a time (SSE2, or a byte at a time without it), or 32 (AVX2).
/// parse_json takes the wide one for large texts where the CPU runs it;
/// tests hold both to the same lines.
enum class StringReader { narrow, wide };

/// Whether this build and CPU run `reader`.
bool string_reader_runs(StringReader reader);

/// parse_json(text) with string values read by `reader`, which must run
/// here (string_reader_runs), whatever the text's size.
std::optional<Document> parse_json_by(StringReader reader, std::string_view text);

/// How a closing object ranks its members by their keys' first bytes: by
/// plain steps, or by AVX2, which parse_json takes for a large text where
/// the CPU runs it. Both give the same record.
enum class MemberRanking { steps, avx2 };

/// Whether this CPU (and build) runs `ranking`; the steps always run.
bool member_ranking_runs(MemberRanking ranking);

/// parse_json(text) with the members ranked by `ranking`, which must run
/// (tests hold each way to the same records).
std::optional<Document> parse_json_ranked_by(MemberRanking ranking, std::string_view text);

}  // namespace quorvane
