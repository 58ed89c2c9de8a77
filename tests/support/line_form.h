#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "json_value.h"

namespace qvtest {

/// The characters a string value stands for, from the line's form in which
/// a record holds it: only the line's own escapes occur there.
inline std::string decoded(std::string_view line_form) {
  std::string out;
  for (std::size_t i = 0; i < line_form.size(); ++i) {
    if (line_form[i] != '\\') {
      out += line_form[i];
      continue;
    }
    const char letter = line_form[++i];
    if (letter == 'u') {  // only a control byte's, as \u00XX
      out += static_cast<char>(std::strtol(std::string(line_form.substr(i + 1, 4)).c_str(), nullptr, 16));
      i += 4;
      continue;
    }
    for (const quorvane::ShortEscape escape : quorvane::SHORT_ESCAPES) {
      if (escape.letter == letter) out += escape.byte;
    }
  }
  return out;
}

/// The characters of string value `node` of `record`.
inline std::string string_value(const quorvane::Document& record, const quorvane::Node& node) {
  return decoded(record.escaped_string(node));
}

}  // namespace qvtest
