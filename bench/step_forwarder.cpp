// step-forwarder-STEP: the shim's own run, stopped after one of its steps,
// so that bench/step_costs.sh can time what each step adds in a whole
// process. Built once per stop with QUORVANE_STOP_AFTER (see the steps
// below); the last stop is the shim's run as src/main.cpp has it. Only the
// library's own steps are called, in the shim's order, and the binary is
// linked as the shim is (static, its functions in the shim's link order),
// so that a stop's time differs from the next one's by that step alone.
//
// Every stop but the last delivers nothing: time it with
// BENCH_CHECK_DELIVERY=0. Like the shim it prints nothing and exits 0.

#include <unistd.h>

#include <optional>
#include <string_view>

#include "json_encode.h"
#include "json_parse.h"
#include "options.h"
#include "process_setup.h"
#include "socket_path.h"
#include "stamp.h"
#include "stdin_payload.h"
#include "text.h"
#include "transport.h"

#ifndef QUORVANE_STOP_AFTER
#error "QUORVANE_STOP_AFTER names the last step to run (0 to 6)"
#endif

namespace {

// The stops, in the run's order: each runs the steps before it as well.
constexpr int START = 0;   // process set-up, the socket's path and the arguments; nothing read
constexpr int READ = 1;    // + standard input read whole (read_capped)
constexpr int UTF8 = 2;    // + the whole text checked as UTF-8
constexpr int PARSE = 3;   // read + parse_json, which checks UTF-8 itself, then closes and sorts
constexpr int STAMP = 4;   // + the stamp
constexpr int ENCODE = 5;  // + the line written
constexpr int SEND = 6;    // + delivery: the whole shim
constexpr int STOP = QUORVANE_STOP_AFTER;
static_assert(STOP >= START && STOP <= SEND);

// Keeps a result the program would otherwise drop, so that the step that
// made it cannot be left out by the compiler.
template <typename T>
void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// Named and shaped as src/main.cpp's, so that the link order places it
// where it places the shim's.
void run(int argc, char** argv) {
  const quorvane::SocketPath socket = quorvane::resolve_socket_path();
  const quorvane::ArgList args = quorvane::collect_arguments(argc, argv);
  keep(socket);
  keep(args);
  // Each stop ends as the shim does, at once, before a destructor unmaps
  // what the steps made: the shim never pays for that either.
  if constexpr (STOP == START) _exit(0);
  std::optional<quorvane::ByteBuffer> bytes = quorvane::read_capped(STDIN_FILENO, quorvane::MAX_STDIN_BYTES);
  if (!bytes) return;
  keep(*bytes);
  if constexpr (STOP == READ) _exit(0);
  if constexpr (STOP == UTF8) {
    const bool valid = quorvane::is_valid_utf8({bytes->data(), bytes->size()});
    keep(valid);
    _exit(0);
  }
  std::optional<quorvane::Document> record = quorvane::parse_json(std::move(*bytes));
  if (!record) return;
  keep(*record);
  if constexpr (STOP == PARSE) _exit(0);
  quorvane::stamp_record(*record, args);
  keep(*record);
  if constexpr (STOP == STAMP) _exit(0);
  const quorvane::ByteBuffer line = quorvane::encode_line(*record, record->spare_text_pages());
  keep(line);
  if constexpr (STOP == ENCODE) _exit(0);
  quorvane::send_line(socket, line.view());
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::prepare_process();
  try {
    run(argc, argv);
  } catch (...) {
  }
  // As the shim ends: the kernel releases everything at once.
  _exit(0);
}
