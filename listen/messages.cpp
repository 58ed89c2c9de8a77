#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "text.h"
#include "unix_socket.h"

namespace quorvane_listen {
namespace {

/// The code point of the valid UTF-8 sequence of `length` bytes at `p`.
char32_t decoded(const unsigned char* p, std::size_t length) {
  static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = p[0] & LEAD_BITS[length];
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
  return code;
}

/// U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to U+2069: the
/// separators and the bidirectional marks, embeddings and isolates.
bool is_hidden_control(const unsigned char* p, std::size_t length) {
  if (length == 2) return p[0] == 0xD8 && p[1] == 0x9C;
  if (length != 3 || p[0] != 0xE2) return false;
  const char32_t code = decoded(p, length);
  return code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string Problem::text() const {
  if (error == 0) return what;
  return what + ": " + std::strerror(error);
}

void say(Severity severity, std::string_view message) {
  static constexpr std::string_view WORDS[] = {"fatal: ", "warning: ", "info: "};
  std::string line = "quorvane-listen: ";
  line += WORDS[static_cast<int>(severity)];
  line += message;
  line += '\n';
  (void)quorvane::write_all(STDERR_FILENO, line);
}

void stop_waiting_on_messages() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0 || S_ISREG(st.st_mode)) return;
  const int own = open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return;
  (void)dup2(own, STDERR_FILENO);
  close(own);
}

std::string escaped(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const quorvane::Utf8Step step = quorvane::utf8_step(p + i, bytes.size() - i);
      // U+0080 to U+009F are C1 controls, which some terminals obey; the
      // line and paragraph separators end a line for readers that split by
      // Unicode's rules, and the bidirectional controls reorder what a
      // terminal shows: each could forge a line of the listener's own.
      if (step.valid && is_hidden_control(p + i, step.length)) {
        const char32_t code = decoded(p + i, step.length);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(code >> shift) & 0xF];
        i += step.length;
        continue;
      }
      if (step.valid && !(b == 0xC2 && p[i + 1] < 0xA0)) {
        out.append(bytes.substr(i, step.length));
        i += step.length;
        continue;
      }
    }
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
    ++i;
  }
  return out;
}

std::string byte_count(std::size_t bytes) { return counted(bytes, "byte", "bytes"); }

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace quorvane_listen
