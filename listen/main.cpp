// quorvane-listen: a stand-in collector that prints the event lines the
// hook shim delivers.
//
// It listens where the shim would send (or at --socket PATH), serves any
// number of connections at once from one poll loop, and queues each event
// line for the output as soon as its final line feed has arrived, written
// a line at a time whenever the output takes it, so that a pipe into
// another program sees every event at once and a slow one holds up nothing.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builtin_prefilter.h"
#include "check.h"
#include "collector.h"
#include "decimal.h"
#include "event_line_size.h"
#include "listening_socket.h"
#include "messages.h"
#include "output.h"
#include "process_setup.h"
#include "redact.h"
#include "rules.h"
#include "socket_path.h"
#include "unix_socket.h"

#ifndef QUORVANE_VERSION
// Must be a string literal, since --version joins it to the text around it at compile time.
#define QUORVANE_VERSION "unknown"
#endif

namespace {

using namespace quorvane_listen;

// These two and 0 are the exit statuses that the help text promises; a change here needs one
// there.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: quorvane-listen [--socket PATH] [--output FILE] [--count N]\n"
    "                       [--redact] [--redact-rules FILE]... [--redact-key FILE]\n"
    "                       [--drop-member NAME]...\n"
    "       quorvane-listen --check [redaction options]\n"
    "       quorvane-listen -h | --help | --version\n";

// Built at start-up and not constexpr, because the limits are put in from their constants, so the
// text follows when one changes. A shift by 20 turns bytes into MiB: 128 * 1024 * 1024 >> 20 is
// 128.
const std::string HELP =
    "quorvane-listen: a stand-in collector for quorvane-hook.\n"
    "\n"
    "Listens on a Unix-domain stream socket and writes every event line that\n"
    "arrives, as soon as its final line feed is in, to standard output (or\n"
    "appends it to FILE), one line per event. Lines of different connections\n"
    "never mix. Only lines that are one JSON text in UTF-8 go on; any other\n"
    "line is reported on standard error and dropped. A connection that ends\n"
    "without a final line feed was cut short: it is reported with its byte\n"
    "count and not written. A line longer than " +
    std::to_string(quorvane::MAX_EVENT_LINE_BYTES) +
    " bytes, the longest the\n"
    "shim can write, closes its connection unwritten, and so does a\n"
    "connection that brings nothing for " +
    std::to_string(IDLE_TIMEOUT_MS / 1000) +
    " seconds.\n"
    "\n"
    "A slow reader of the output never holds up the sockets: up to " +
    std::to_string(OUTPUT_QUEUE_BYTES >> 20) +
    " MiB of\n"
    "lines wait for it, and past that new lines are dropped and counted.\n"
    "While a pipe or terminal has " +
    std::to_string(OUTPUT_BEHIND_BYTES >> 20) +
    " MiB waiting, the lines wait in the sockets.\n"
    "The lines still waiting for their line feed may hold " +
    std::to_string(PENDING_BYTES_TOTAL >> 20) +
    " MiB in all;\n"
    "past that the connection holding the most is closed and reported.\n"
    "\n"
    "Options:\n"
    "  --socket PATH  listen at PATH instead of where quorvane-hook sends:\n"
    "                 QUORVANE_SOCKET, else $XDG_RUNTIME_DIR/quorvane.sock,\n"
    "                 else /tmp/quorvane-UID.sock\n"
    "  --output FILE  append the lines to FILE instead of writing them to\n"
    "                 standard output; FILE must be a regular file of this\n"
    "                 user, not a symbolic link, with no other hard link,\n"
    "                 and is created mode 0600\n"
    "  --count N      exit after N lines\n"
    "  --redact       replace the secrets in every line by [REDACTED:RULE-ID],\n"
    "                 with the built-in rules (API keys and tokens of common\n"
    "                 providers, private key blocks, passwords in URLs,\n"
    "                 Authorization headers, values named password, secret,\n"
    "                 token...); a changed line gets a \"_redacted\" member\n"
    "                 with the ids of the rules that changed it\n"
    "  --redact-rules FILE\n"
    "                 also apply the rules of FILE (TOML [[rules]] with id,\n"
    "                 regex, secretGroup, keywords, entropy, allowlists, in\n"
    "                 RE2 syntax); a rule of an id loaded already replaces\n"
    "                 it; repeatable; implies --redact\n"
    "  --redact-key FILE\n"
    "                 write [REDACTED:RULE-ID:FINGERPRINT], the first 12 hex\n"
    "                 digits of HMAC-SHA-256 of the secret under the key in\n"
    "                 FILE (16 to 4096 bytes, mode 0600, this user's own);\n"
    "                 implies --redact\n"
    "  --drop-member NAME\n"
    "                 replace the top-level member NAME by {\"dropped_bytes\":N};\n"
    "                 repeatable\n"
    "  --check        say where quorvane-hook would send from this environment\n"
    "                 and whether a line would arrive, and whether redaction\n"
    "                 is on with which rules; exit 0 only if a line would\n"
    "                 arrive and the redaction options load\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "\n"
    "The socket is created so that only its user can connect. The listener\n"
    "refuses a path that exists and is not a socket, or where another\n"
    "listener answers; a stale socket that nobody answers is replaced. Once\n"
    "it listens it says so on standard error. SIGINT and SIGTERM stop it:\n"
    "it removes its socket, takes what is still queued for " +
    std::to_string(STOP_DRAIN_MS) + " ms, gives the\n"
    "output " + std::to_string(STOP_FLUSH_MS) + " ms to take the complete lines (and a line a pipe has begun\n" +
    std::to_string(STOP_FINISH_LINE_MS) + " ms more), reports by number and bytes what it could not write and\n"
    "exits; a second stop signal ends it at once. SIGHUP reopens FILE, for\n"
    "log rotation. On every exit it removes the socket it made, unless\n"
    "another has taken its place. Started by a service manager with one\n"
    "listening stream socket (LISTEN_FDS=1), it serves that socket and\n"
    "leaves its file alone.\n"
    "\n"
    "Redaction fails closed: when a rules file, the key or the matching\n"
    "engine cannot be loaded the listener does not start and writes nothing,\n"
    "and a line that cannot be redacted is dropped and counted, never\n"
    "written as it came. The built-in rules come compiled for the matching\n"
    "engine; with --redact-rules its database compiles while the listener\n"
    "reads: the lines wait for it, in order, and are written once redacted;\n"
    "a stop meanwhile waits for it, a second drops them, counted.\n"
    "\n"
    "Exit status: 0 after N lines or a stop signal; 1 when it cannot listen,\n"
    "write or load its redaction; 2 for a usage error.\n";

// ---- options ----------------------------------------------------------------

enum class Action { serve, check, help, version };

// What the command line asked for. The optionals tell "not given" from a value: no socket means
// the shim's own path, no output means standard output, no count means no end. A repeated
// single-valued option keeps the last value, while rules files and dropped members add up in
// order.
struct Options {
  Action action = Action::serve;
  std::optional<std::string> socket;
  std::optional<std::string> output;
  std::optional<std::uint64_t> count;
  bool redact = false;
  std::vector<std::string> rules_files;
  std::optional<std::string> key_file;
  std::vector<std::string> drop_members;
};

// Zero is refused because the loop takes a remaining count of 0 as reached. By read_decimal's
// rules "-3", "+3", "007" and a number of 20 digits give nothing as well.
std::optional<std::uint64_t> positive_number(std::string_view text) {
  const std::optional<std::uint64_t> value = read_decimal(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

/// Applies an option to `options`; a message when its value is not usable.
using ApplyOption = std::optional<std::string> (*)(Options& options, std::string_view value);

// One row of the option table. `apply` is a plain function pointer, so the lambdas in the table
// cannot capture and work on the Options passed to them.
struct OptionRule {
  std::string_view name;
  std::string_view short_name;  // empty when it has none
  bool takes_value;
  ApplyOption apply;
};

// An empty value would otherwise count as given: "--socket=" or an unset shell variable in quotes
// would replace the default path by an empty one.
std::optional<std::string> nonempty(std::optional<std::string>& target, std::string_view name,
                                    std::string_view value) {
  if (value.empty()) return std::string(name) + " needs a value that is not empty";
  target = std::string(value);
  return std::nullopt;
}

// The parser knows the options only through this table, so a new one needs a row here and its
// lines in USAGE and HELP. Rows that take no value get an empty view and ignore it.
constexpr OptionRule OPTION_RULES[] = {
    {"--socket", "", true, [](Options& o, std::string_view v) { return nonempty(o.socket, "--socket", v); }},
    {"--output", "", true, [](Options& o, std::string_view v) { return nonempty(o.output, "--output", v); }},
    {"--count", "", true,
     [](Options& o, std::string_view v) -> std::optional<std::string> {
       o.count = positive_number(v);
       if (!o.count) return "--count needs a positive whole number, not '" + escaped(v) + "'";
       return std::nullopt;
     }},
    {"--redact", "", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.redact = true;
       return std::nullopt;
     }},
    {"--redact-rules", "", true,
     [](Options& o, std::string_view v) -> std::optional<std::string> {
       if (v.empty()) return "--redact-rules needs a value that is not empty";
       o.redact = true;
       o.rules_files.emplace_back(v);
       return std::nullopt;
     }},
    {"--redact-key", "", true,
     [](Options& o, std::string_view v) {
       // Set before the value is checked, which does no harm: a refused value ends the parse and
       // the options are thrown away.
       o.redact = true;
       return nonempty(o.key_file, "--redact-key", v);
     }},
    {"--drop-member", "", true,
     [](Options& o, std::string_view v) -> std::optional<std::string> {
       if (v.empty()) return "--drop-member needs a value that is not empty";
       o.drop_members.emplace_back(v);
       return std::nullopt;
     }},
    {"--check", "", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       // The three actions share one field, so the last of --check, --help and --version on the
       // line wins.
       o.action = Action::check;
       return std::nullopt;
     }},
    {"--help", "-h", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.action = Action::help;
       return std::nullopt;
     }},
    {"--version", "", false,
     [](Options& o, std::string_view) -> std::optional<std::string> {
       o.action = Action::version;
       return std::nullopt;
     }},
};

const OptionRule* rule_named(std::string_view name) {
  for (const OptionRule& rule : OPTION_RULES) {
    // Names match whole, so --redact is not taken for --redact-rules and abbreviations are
    // unknown. Without the test for an empty short name, an empty argument would match the first
    // row that has none.
    if (name == rule.name || (!rule.short_name.empty() && name == rule.short_name)) return &rule;
  }
  return nullptr;
}

/// The options, or nothing after a message has been written. Only main
/// speaks: this is part of it.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only the first '=' separates: "--socket=/tmp/a=b" gives the value "/tmp/a=b". Without one,
    // find returns npos and substr takes the whole argument as the name.
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const OptionRule* rule = rule_named(name);
    // A value attached to an option that takes none is an error, so "--redact=no" cannot silently
    // turn redaction on.
    if (rule == nullptr || (!rule->takes_value && equals != std::string_view::npos)) {
      say(Severity::fatal, "unknown option " + escaped(arg));
      return std::nullopt;
    }
    std::string_view value;
    // An option without a value leaves `value` empty and, above all, must not take the next
    // argument for its own.
    if (!rule->takes_value) {
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like: "--output --redact" names a file called
      // "--redact". The increment keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      say(Severity::fatal, std::string(name) + " needs a value");
      return std::nullopt;
    }
    if (const std::optional<std::string> problem = rule->apply(options, value)) {
      say(Severity::fatal, *problem);
      return std::nullopt;
    }
  }
  // The check looks where the shim sends, which --socket does not change.
  if (options.action == Action::check && options.socket) {
    say(Severity::fatal, "--check takes no --socket: it checks where the shim sends; to check a path P, run "
                         "QUORVANE_SOCKET=P quorvane-listen --check");
    return std::nullopt;
  }
  return options;
}

// ---- running ------------------------------------------------------------------

/// Lets the loop hold as many connections as the system allows this user.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privilege. A failure goes
    // unreported, as the listener still works with the old limit, only with fewer connections at
    // once.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::optional<Output> open_output(const Options& options) {
  if (!options.output) {
    Output output;
    // Only a warning: lines still get through, but a write may now block the single loop and with
    // it the reading of all connections.
    if (output.blocking()) {
      say(Severity::warning, "unable to make standard output non-blocking: a reader that stops reading will hold "
                             "up the listener");
    }
    return output;
  }
  std::optional<Output> output;
  if (const std::optional<Problem> problem = Output::open_file(*options.output, output)) {
    say(Severity::fatal, *problem);
    return std::nullopt;
  }
  // The tail was removed while the file was opened, so that the first new line does not run on
  // from a broken one. It is reported because bytes have gone from the user's file.
  if (output->cut_tail_bytes() > 0) {
    say(Severity::warning, escaped(*options.output) + " ended in a line without its line feed, cut short when it "
                           "was written: removed its " + byte_count(output->cut_tail_bytes()));
  }
  return output;
}

/// Whether the options ask for any change to the lines.
bool redacting(const Options& options) { return options.redact || !options.drop_members.empty(); }

/// The redactor the options ask for, or nothing after a fatal message.
/// Everything is loaded before anything is opened: on failure nothing is
/// written. Unless `compiled`, its first pass is left for the caller to
/// compile (it is not ready()).
std::unique_ptr<Redactor> load_redactor(const Options& options, bool compiled) {
  RedactionSettings settings;
  settings.drop_members = options.drop_members;
  // With --drop-member alone no rules are loaded, not even the built-in ones: the members are
  // replaced and nothing else is searched for.
  if (options.redact) {
    // The built-in rules go in first, because a later rule of the same id replaces the earlier
    // one. Loaded after the files, they would undo a team's own version of a rule.
    if (auto problem = add_rules(settings.rules, default_rules_text(), "built-in rules")) {
      say(Severity::fatal, *problem);
      return nullptr;
    }
    for (const std::string& path : options.rules_files) {
      std::string text;
      std::optional<std::string> problem = read_rules_file(path, text);
      // Runs only if the file was read, so `problem` holds the first failure of the two steps. One
      // bad file stops the start, as going on without its rules would let through what they should
      // catch.
      if (!problem) problem = add_rules(settings.rules, text, path);
      if (problem) {
        say(Severity::fatal, *problem + "; not started");
        return nullptr;
      }
    }
  }
  if (options.key_file) {
    if (auto problem = read_key_file(*options.key_file, settings.key)) {
      say(Severity::fatal, *problem + "; not started");
      return nullptr;
    }
  }
  std::string problem;
  // --check needs the finished redactor, to report a pass that does not compile. The serving path
  // takes the other form and supplies the pass itself, prebuilt or compiled on a thread. The
  // settings are moved from in either case.
  std::unique_ptr<Redactor> redactor = compiled ? Redactor::make(std::move(settings), problem)
                                                : Redactor::make_without_prefilter(std::move(settings), problem);
  if (!redactor) say(Severity::fatal, problem + "; not started");
  return redactor;
}

/// What --check says of redaction.
std::string redaction_report(const Redactor* redactor) {
  if (redactor == nullptr) return "redaction: off (lines are written as they arrive; --redact turns it on)\n";
  std::string text = "redaction: on, " + counted(redactor->rule_count(), "rule", "rules");
  // The separator changes after the first source, so sources A and B read " from A, B" and an
  // empty list adds nothing.
  std::string_view from = " from ";
  for (const std::string& source : redactor->sources()) {
    text += std::string(from) + escaped(source);
    from = ", ";
  }
  if (redactor->fingerprints()) text += "; markers carry fingerprints";
  for (const std::string& member : redactor->drop_members()) text += "; member " + escaped(member) + " dropped";
  return text + "\n";
}

/// Starts compiling the redactor's first pass on its own thread, so that
/// the listener reads while it compiles; where no thread can be had, it
/// is compiled here. Nothing after a fatal message.
std::optional<std::unique_ptr<PrefilterCompile>> start_compile(Redactor& redactor) {
  // Three results: a running compile for the collector to wait on, a null pointer when the pass is
  // already installed, and no value at all after a fatal message. Callers must test the optional
  // before the pointer in it.
  Problem problem;
  std::unique_ptr<PrefilterCompile> compile = PrefilterCompile::start(redactor.prefilter_patterns(), problem);
  if (compile) return compile;
  say(Severity::warning, problem.text() + "; compiling them before listening");
  // Blocks until the compile is done. That delays the start, but no socket of this process exists
  // yet, so no client waits on it.
  PrefilterBuild build = compile_prefilter(redactor.prefilter_patterns());
  if (!build.prefilter) {
    say(Severity::fatal, build.problem + "; not started");
    return std::nullopt;
  }
  redactor.install(std::move(*build.prefilter));
  return std::unique_ptr<PrefilterCompile>();
}

/// With the built-in rules alone, their first pass built with the listener
/// is installed; false when there are team rules or it cannot be loaded
/// (then it is compiled as for team rules).
bool install_builtin_prefilter(const Options& options, Redactor& redactor) {
  // A prebuilt pass fits only the exact rules it was built from. Team rules may add or replace
  // some, and a differing count shows that the loaded set is not the built one.
  if (!options.rules_files.empty() || redactor.rule_count() != builtin_prefilter_rule_count()) return false;
  PrefilterBuild build = load_prefilter(builtin_prefilter_bytes(), builtin_unfiltered_rules());
  // No message here: the caller goes on to compile the same patterns, so the failure costs time
  // and not protection.
  if (!build.prefilter) return false;
  redactor.install(std::move(*build.prefilter));
  return true;
}

// The order of the steps matters: redaction before the output, signal handlers before the socket,
// and the socket last, since clients can connect as soon as it listens. On return the locals go in
// reverse, so the socket file is removed before the compile is joined.
int listen_and_serve(const Options& options) {
  std::unique_ptr<Redactor> redactor;
  std::unique_ptr<PrefilterCompile> compile;  // joined after the loop, before the redactor goes
  if (redacting(options)) {
    redactor = load_redactor(options, false);
    if (!redactor) return EXIT_FAILED;
    // Three ways to a first pass, cheapest first: none needed, the prebuilt one, or a compile.
    if (!redactor->ready() && !install_builtin_prefilter(options, *redactor)) {
      std::optional<std::unique_ptr<PrefilterCompile>> started = start_compile(*redactor);
      if (!started) return EXIT_FAILED;
      // May be null, when the compile had to be done in place; the collector then passes lines on
      // at once and holds none.
      compile = std::move(*started);
    }
  }
  // Opened only now because opening can already create the file or cut its tail; a redactor that
  // failed to load has returned before and left the file as it was.
  std::optional<Output> output = open_output(options);
  if (!output) return EXIT_FAILED;
  // Installed before the socket is made. A SIGTERM in between would otherwise end the process by
  // default action, without destructors, and leave the socket file behind.
  SignalPipe signals;
  if (!signals.valid()) {
    say(Severity::fatal, signals.problem());
    return EXIT_FAILED;
  }
  raise_descriptor_limit();
  stop_waiting_on_messages();
  ListeningSocket listening;
  // The environment is consulted only without --socket. Either way a handed-over socket takes
  // precedence and the path goes unused.
  const std::string path = options.socket ? *options.socket : quorvane::resolve_socket_path().path;
  // The last step that can fail. From here on connections queue in the kernel until the loop
  // accepts them, so the message below may be taken as the sign that clients can connect.
  if (const std::optional<Problem> problem = obtain_listening_socket(path, listening)) {
    say(Severity::fatal, *problem);
    return EXIT_FAILED;
  }
  say(Severity::info, "listening on " + escaped(listening.where) +
                          (redactor ? ", redacting with " + counted(redactor->rule_count(), "rule", "rules") : ""));
  // A null redactor means lines go on unchanged, a null compile that nothing is left to wait for.
  // The collector is a temporary that borrows everything else, so it is gone before the locals it
  // points to.
  return Collector(listening, signals, *output, options.count, redactor.get(), compile.get()).run();
}

// False on a short write, such as to a full disk, so that --help, --version and --check do not
// exit 0 with their text cut off.
bool print(std::string_view text) { return quorvane::write_all(STDOUT_FILENO, text) == text.size(); }

}  // namespace

int main(int argc, char** argv) {
  // Before anything takes a descriptor: a closed 0, 1 or 2 would otherwise
  // be handed to the signal pipe, the output file or a connection.
  quorvane::prepare_process();
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    (void)quorvane::write_all(STDERR_FILENO, USAGE);
    // Reached with the specific message already written; the usage text follows it on standard
    // error, so standard output stays empty for a program reading it.
    return EXIT_USAGE;
  }
  switch (options->action) {
    case Action::help:
      return print(HELP) ? 0 : EXIT_FAILED;
    case Action::check: {
      std::unique_ptr<Redactor> redactor;
      if (redacting(*options)) {
        // No loop will run to finish a compile, so the whole redactor is built here, and options
        // that do not load fail the check before a report is printed.
        redactor = load_redactor(*options, true);
        if (!redactor) return EXIT_FAILED;
      }
      const CheckReport report = check_delivery();
      if (!print(report.text + redaction_report(redactor.get()))) return EXIT_FAILED;
      // The report is printed in both cases; only the status tells a script whether a line would
      // arrive.
      return report.delivers ? 0 : EXIT_FAILED;
    }
    case Action::version:
      return print("quorvane-listen " QUORVANE_VERSION "\n") ? 0 : EXIT_FAILED;
    case Action::serve:
      break;
  }
  return listen_and_serve(*options);
}
