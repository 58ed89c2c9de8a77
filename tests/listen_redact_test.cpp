// quorvane-listen with redaction, as a process: what the real shim
// delivers arrives redacted in the output file, every load failure stops
// the start with nothing written, the markers' fingerprints are the same
// from one run (one machine) to the next, and --check says what is on.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "event_line_size.h"
#include "listen_fixture.h"
#include "support/process.h"
#include "support/test_listener.h"

namespace {

using listen_test::exists;
using qvtest::Launch;
using qvtest::RunResult;

// This file's suite, so that a filter by suite name picks these tests.
class ListenRedact : public listen_test::Listen {};

// Built at run time, so that no whole token sits in the source.
const std::string GITHUB_TOKEN = std::string("ghp_") + "Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0LzXcVb";
// The token sits between GITHUB_TOKEN= and the rest of the command, so a test can tell a marker
// put in the token's place from a whole value blanked out.
const std::string PAYLOAD = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"GITHUB_TOKEN=)" +
                            GITHUB_TOKEN + R"( gh release create v1"}})";

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before chmod runs. chmod sets the exact mode whatever the umask is, which the key
// cases below depend on. A fatal assertion in here returns only from this helper: the calling test
// is marked failed but runs on.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST_F(ListenRedact, RedactsWhatTheShimDelivers) {
  const std::string team = dir.file("team.toml");
  write_file(team, "[[rules]]\nid = \"acme-token\"\nregex = '''acme_[0-9a-f]{16}'''\nkeywords = [\"acme_\"]\n", 0644);
  // With a count of 2 the listener ends after both deliveries, so wait() returns once the output
  // is complete.
  auto listener = start({"--redact", "--redact-rules", team, "--output", output_path(), "--count", "2"});
  ASSERT_EQ(run_shim(PAYLOAD).exit_status, 0);
  ASSERT_EQ(run_shim(R"({"hook_event_name":"Stop","note":"acme_0123456789abcdef and nothing else"})").exit_status, 0);
  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::string out = qvtest::read_file(output_path());
  EXPECT_EQ(out.find(GITHUB_TOKEN), std::string::npos) << out;
  EXPECT_EQ(out.find("acme_0123456789abcdef"), std::string::npos) << out;
  // The bracket that closes right after the one id shows that no other rule is reported for this
  // event.
  EXPECT_NE(out.find(R"("_redacted":["github-token"],)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("command":"GITHUB_TOKEN=[REDACTED:github-token] gh release create v1")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("note":"[REDACTED:acme-token] and nothing else")"), std::string::npos) << out;
  // The 25 built-in rules that the --check test expects, plus the one in team.toml, make 26.
  EXPECT_NE(run.err.find("redacting with 26 rules"), std::string::npos) << run.err;
}

TEST_F(ListenRedact, RedactionThatCannotLoadStopsTheStartWithNothingWritten) {
  const std::string key = dir.file("key");
  const std::string rules = dir.file("rules.toml");
  struct Case {
    std::string name;
    std::string set_up_rules;  // the rules file's text, or empty for none
    mode_t key_mode;           // 0: no key file
    std::vector<std::string> args;
    std::string message;
  };
  // Positions in the messages count lines from 1: the bad regex is on the third line of its text,
  // hence rules.toml:3, and secret_group is on the fourth. In the link case the key behind the
  // link has mode 0600 and enough bytes, so only the link itself can be the reason for the
  // refusal.
  const Case cases[] = {
      {"missing rules file", "", 0, {"--redact-rules", dir.file("absent.toml")}, "unable to open the rules file"},
      {"bad regex", "[[rules]]\nid = \"acme\"\nregex = '''(?<'''\n", 0, {"--redact-rules", rules},
       "rules.toml:3: the regex of rule 'acme' does not compile"},
      {"unknown key", "[[rules]]\nid = \"acme\"\nregex = 'a'\nsecret_group = 1\n", 0, {"--redact-rules", rules},
       "rules.toml:4: unknown key 'secret_group' in rule 'acme'"},
      {"world-readable key", "", 0644, {"--redact", "--redact-key", key}, "open to group or others (mode 0644)"},
      {"group-readable key", "", 0640, {"--redact", "--redact-key", key}, "open to group or others (mode 0640)"},
      {"key too short", "", 0600, {"--redact-key", dir.file("short")}, "must hold 16 to 4096 bytes"},
      {"key is a link", "", 0600, {"--redact-key", dir.file("link")}, "unable to open the redaction key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before must go, or a case that asks for no rules file or no key would
    // still find one. On the first pass there is nothing to remove, and the failed unlink does no
    // harm.
    unlink(rules.c_str());
    unlink(key.c_str());
    if (!c.set_up_rules.empty()) write_file(rules, c.set_up_rules, 0644);
    if (c.key_mode != 0) write_file(key, "a team key of more than sixteen bytes\n", c.key_mode);
    // Six bytes, under the minimum of 16, and with a mode that passes, so that the length is what
    // gets refused.
    write_file(dir.file("short"), "short\n", 0600);
    // symlink fails if the name is already taken, so the link from the pass before is removed
    // first.
    unlink(dir.file("link").c_str());
    ASSERT_EQ(symlink(key.c_str(), dir.file("link").c_str()), 0);
    std::vector<std::string> args = c.args;
    // Every case names an output file; otherwise its absence at the end would prove nothing.
    args.insert(args.end(), {"--output", output_path()});
    // The new variable hides the fixture's method of the same name from its own initializer on, so
    // the call needs this->.
    Launch launch = this->launch(args);
    const RunResult run = qvtest::run_program(launch);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("quorvane-listen: fatal: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The key's text begins with these words, so finding them in the error output would mean that
    // key material leaked into a message.
    EXPECT_EQ(run.err.find("a team key"), std::string::npos) << "the key's bytes were shown: " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(output_path())) << "an output file was made";
    EXPECT_FALSE(exists(socket_path())) << "a socket was made";
  }
}

TEST_F(ListenRedact, LineThatCannotBeRedactedIsDroppedAndCountedNeverWritten) {
  // Redacted, this line would outgrow the longest line: it cannot be written
  // redacted, and must not be written as it came.
  std::string unredactable = R"({"a":")";
  while (unredactable.size() < quorvane::MAX_EVENT_LINE_BYTES - 64) unredactable += "password=Xq7rT2kLm9 ";
  // Each piece is 20 bytes, so the loop stops at most 45 bytes short of the limit or nearer to 64
  // short; with these 3 bytes the line still ends at least 42 under it. As sent it is therefore
  // within the length limit, and only redaction can make it too long.
  unredactable += "\"}\n";
  auto listener = start({"--redact", "--output", output_path(), "--count", "1"});
  // Two dropped lines against a count of 1: if a dropped line counted, the listener would stop
  // before the line that follows.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(qvtest::send_bytes(socket_path(), unredactable));
  ASSERT_TRUE(qvtest::send_bytes(socket_path(), "{\"after\":1}\n"));
  const RunResult run = listener->wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(qvtest::read_file(output_path()), "{\"after\":1}\n");
  EXPECT_NE(run.err.find("that could not be redacted ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("2 lines dropped unredacted since the start"), std::string::npos) << run.err;
}

TEST_F(ListenRedact, FingerprintsAreTheSameFromOneRunToTheNext) {
  const std::string key = dir.file("key");
  write_file(key, "a team key of more than sixteen bytes\n", 0600);
  std::string first;
  for (int run_number = 0; run_number < 2; ++run_number) {
    // The listener appends to its output file. With the first run's line left in place, the text
    // cut out below would run over both lines and could not equal the first run's.
    unlink(output_path().c_str());
    auto listener = start({"--redact-key", key, "--output", output_path(), "--count", "1"});
    ASSERT_EQ(run_shim(PAYLOAD).exit_status, 0);
    const RunResult run = listener->wait();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const std::string out = qvtest::read_file(output_path());
    // The colon after the id is where a marker made with a key goes on to its fingerprint; the
    // markers expected in the test without a key close right after the id.
    EXPECT_NE(out.find("[REDACTED:github-token:"), std::string::npos) << out;
    // The shim's stamps differ from run to run; the redacted command does not.
    const std::string command = out.substr(out.find("\"command\""));
    // The first pass only records the text and then compares it with itself; the second pass makes
    // the real comparison.
    if (run_number == 0) first = command;
    EXPECT_EQ(command, first);
  }
}

TEST_F(ListenRedact, CheckSaysWhetherRedactionIsOnAndWithWhichRules) {
  const std::string team = dir.file("team.toml");
  write_file(team, "[[rules]]\nid = \"acme-token\"\nregex = 'acme_[0-9a-f]{16}'\n", 0644);
  struct Case {
    std::vector<std::string> args;
    int exit_status;  // the check's own verdict is 1 here: nothing listens
    std::string says;
  };
  // The team file adds one rule to the built-in 25. The line feed at the end of an expected text
  // pins the end of the report, so nothing more may follow on that line.
  const Case cases[] = {
      {{}, 1, "redaction: off"},
      {{"--redact"}, 1, "redaction: on, 25 rules from built-in rules\n"},
      {{"--redact", "--redact-rules", team, "--drop-member", "prompt"}, 1,
       "redaction: on, 26 rules from built-in rules, " + team + "; member prompt dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Launch launch;
    launch.program = qvtest::listen_path();
    launch.args = {"quorvane-listen", "--check"};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    // The socket path comes from the environment here, so the arguments hold only --check and the
    // options under test.
    launch.env = {"QUORVANE_SOCKET=" + socket_path()};
    const RunResult run = qvtest::run_program(launch);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
  // A rules file that does not load fails the check too.
  Launch broken;
  broken.program = qvtest::listen_path();
  broken.args = {"quorvane-listen", "--check", "--redact-rules", dir.file("absent.toml")};
  broken.env = {"QUORVANE_SOCKET=" + socket_path()};
  const RunResult run = qvtest::run_program(broken);
  EXPECT_EQ(run.exit_status, 1);
  // Status 1 alone would not tell this from a check that ran and found nobody listening. Empty
  // standard output together with the message below does.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("unable to open the rules file"), std::string::npos) << run.err;
}

}  // namespace
