#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "text.h"
#include "unix_socket.h"

namespace quorvane_listen {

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
      // U+0080 to U+009F are C1 controls, which some terminals obey.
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
