#include "text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {
namespace {

// The first index from `i` on whose byte is not ASCII, or `size`. ASCII
// dominates real payloads, so it is skipped a block at a time.
std::size_t skip_ascii(const unsigned char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))));
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word &= 0x8080808080808080ULL;
    if (word != 0) {
      if constexpr (std::endian::native == std::endian::little) return i + static_cast<std::size_t>(__builtin_ctzll(word)) / 8;
      break;
    }
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

char32_t decode_valid(std::string_view s, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (length == 1) return b0;
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    i = skip_ascii(data, i, size);
    if (i == size) break;
    // Non-ASCII text comes in runs: step through the whole run here.
    do {
      const Utf8Step step = utf8_step(data + i, size - i);
      if (!step.valid) return false;
      i += step.length;
    } while (i < size && data[i] >= 0x80);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(data + i, bytes.size() - i);
    if (step.valid) {
      out.append(bytes.data() + i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

bool has_non_white_space(std::string_view text) {
  const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_step(data + i, text.size() - i);
    if (!step.valid || !is_white_space(decode_valid(text.substr(i), step.length))) return true;
    i += step.length;
  }
  return false;
}

const char* process_env(const char* name) { return std::getenv(name); }

std::optional<std::string_view> env_text(const char* name, EnvLookup lookup) {
  const char* value = lookup(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace quorvane
