// rapidjson-forwarder: the strongest plain peer of the shim, as a second
// yardstick beside floor-forwarder. It does the same job without the shim's
// exact rules: reads standard input (at most the shim's cap), parses it in
// place with RapidJSON (UTF-8 checked), sorts every object's members by key
// at every depth, writes the compact text and a line feed to the socket
// named by QUORVANE_SOCKET, and exits 0. It stamps nothing and starts no
// watchdog. Input that does not parse is dropped, as the shim drops it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

constexpr std::size_t MAX_STDIN_BYTES = 1'048'320;

// In .bss, as in floor-forwarder: pages never written cost nothing.
char g_input[MAX_STDIN_BYTES + 1];

std::size_t read_all(int fd, char* out, std::size_t cap) {
  std::size_t size = 0;
  while (size < cap) {
    const ssize_t got = read(fd, out + size, cap - size);
    if (got > 0) {
      size += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return size;
}

void send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent == 0 || errno != EINTR) {
      return;
    }
  }
}

void forward(const char* path, const char* bytes, std::size_t size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t path_length = std::strlen(path);
  if (path_length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path, path_length);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) send_all(fd, bytes, size);
  close(fd);
}

struct ByKey {
  bool operator()(const rapidjson::Value::Member& a, const rapidjson::Value::Member& b) const {
    const std::size_t la = a.name.GetStringLength(), lb = b.name.GetStringLength();
    const int c = std::memcmp(a.name.GetString(), b.name.GetString(), std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  }
};

void sort_keys(rapidjson::Value& value) {
  if (value.IsObject()) {
    std::sort(value.MemberBegin(), value.MemberEnd(), ByKey());
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) sort_keys(member->value);
  } else if (value.IsArray()) {
    for (auto element = value.Begin(); element != value.End(); ++element) sort_keys(*element);
  }
}

}  // namespace

int main() {
  const std::size_t size = read_all(STDIN_FILENO, g_input, MAX_STDIN_BYTES);
  g_input[size] = '\0';
  rapidjson::Document document;
  document.ParseInsitu<rapidjson::kParseValidateEncodingFlag>(g_input);
  if (document.HasParseError()) return 0;
  sort_keys(document);
  rapidjson::StringBuffer line(nullptr, size + 64);
  rapidjson::Writer<rapidjson::StringBuffer> writer(line);
  document.Accept(writer);
  line.Put('\n');
  if (const char* path = std::getenv("QUORVANE_SOCKET")) forward(path, line.GetString(), line.GetSize());
  return 0;
}
