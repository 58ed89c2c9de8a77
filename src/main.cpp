// quorvane-hook: forwards one agent hook event to the local collector.
//
// Prints nothing and exits 0 on every path: the agent that runs it must never
// be disturbed by it.

#include <unistd.h>

#include <optional>
#include <string>

#include "event_record.h"
#include "json_encode.h"
#include "options.h"
#include "process_setup.h"
#include "socket_path.h"
#include "stamp.h"
#include "stdin_payload.h"
#include "transport.h"

namespace {

std::optional<quorvane::Document> take_event(const quorvane::ArgList& args) {
  if (std::optional<std::string> event = quorvane::flag_value(args, "--event")) {
    return quorvane::build_event_record(*event);
  }
  return quorvane::read_stdin_payload();
}

void run(int argc, char** argv) {
  const quorvane::SocketPath socket = quorvane::resolve_socket_path();
  const quorvane::ArgList args = quorvane::collect_arguments(argc, argv);
  std::optional<quorvane::Document> record = take_event(args);
  if (!record) return;
  quorvane::stamp_record(*record, args);
  const quorvane::ByteBuffer line = quorvane::encode_line(*record, record->spare_text_pages());
  quorvane::send_line(socket, line.view());
  // The kernel releases the record and the line at once; unmapping their
  // large blocks one by one first, while the watchdog's thread still
  // exists, only delays the agent.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::prepare_process();
  // Nothing may escape: the default terminate handler would write to standard error.
  try {
    run(argc, argv);
  } catch (...) {
  }
  // An early end (nothing to send) holds little; it ends the same way.
  _exit(0);
}
