// rapidjson-forwarder: the strongest plain peer of the shim, as a second
// yardstick beside floor-forwarder. It does the same job without the shim's
// exact rules: reads standard input (at most the shim's cap), parses it in
// place with RapidJSON (UTF-8 checked), sorts every object's members by key
// at every depth, writes the compact text and a line feed to the socket
// named by QUORVANE_SOCKET, and exits 0. It stamps nothing and starts no
// watchdog. Input that does not parse is dropped, as the shim drops it.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "forwarder_io.h"

namespace {

using forwarder::MAX_STDIN_BYTES;

// In .bss, as in floor-forwarder: pages never written cost nothing.
char g_input[MAX_STDIN_BYTES + 1];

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
  const std::size_t size = forwarder::read_all(STDIN_FILENO, g_input, MAX_STDIN_BYTES);
  g_input[size] = '\0';
  rapidjson::Document document;
  document.ParseInsitu<rapidjson::kParseValidateEncodingFlag>(g_input);
  if (document.HasParseError()) return 0;
  sort_keys(document);
  rapidjson::StringBuffer line(nullptr, size + 64);
  rapidjson::Writer<rapidjson::StringBuffer> writer(line);
  document.Accept(writer);
  line.Put('\n');
  if (const char* path = std::getenv("QUORVANE_SOCKET")) forwarder::forward(path, line.GetString(), line.GetSize());
  return 0;
}
