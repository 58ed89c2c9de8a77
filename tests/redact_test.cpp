// Redaction of event lines, in process: every default kind of secret in
// the payloads agents send, the look-alikes that must stay, secrets split
// by JSON escapes, team rules files and the ones refused, overlapping
// finds, fingerprints, dropped members and a hostile rule on the longest line.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builtin_prefilter.h"
#include "event_line_size.h"
#include "json_encode.h"
#include "json_parse.h"
#include "line_check.h"
#include "redact.h"
#include "rules.h"
#include "support/line_form.h"

namespace {

using quorvane_listen::Redaction;
using quorvane_listen::RedactionSettings;
using quorvane_listen::Redactor;

/// `count` characters of `alphabet`, the same for the same seed: secrets of
/// the right shape without a real one in the source.
std::string chars(std::string_view alphabet, std::size_t count, unsigned seed) {
  std::string out;
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    out += alphabet[(state >> 16) % alphabet.size()];
  }
  return out;
}
constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view URLSAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view HEX = "0123456789abcdef";
constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::unique_ptr<Redactor> redactor_of(std::vector<std::string> team_rules = {}, std::string key = {},
                                      std::vector<std::string> drop = {}, bool defaults = true) {
  RedactionSettings settings;
  if (defaults) {
    const auto problem = quorvane_listen::add_rules(settings.rules, quorvane_listen::default_rules_text(), "built-in");
    EXPECT_FALSE(problem) << *problem;
  }
  for (std::size_t i = 0; i < team_rules.size(); ++i) {
    const auto problem = quorvane_listen::add_rules(settings.rules, team_rules[i], "team" + std::to_string(i) + ".toml");
    EXPECT_FALSE(problem) << *problem;
  }
  settings.key = std::move(key);
  settings.drop_members = std::move(drop);
  std::string problem;
  std::unique_ptr<Redactor> redactor = Redactor::make(std::move(settings), problem);
  EXPECT_TRUE(redactor) << problem;
  return redactor;
}

/// What the listener writes for `line`: the line itself when nothing changed.
std::string redacted(Redactor& redactor, const std::string& line) {
  std::optional<quorvane::Document> record = quorvane_listen::checked_event_line(line);
  if (!record) return "(not an event line)";
  Redaction redaction = redactor.apply(*record);
  if (redaction.outcome == Redaction::Outcome::dropped) return "(dropped: " + redaction.problem + ")";
  return redaction.outcome == Redaction::Outcome::rewritten ? redaction.line : line;
}

/// Whether `line` is the shim's form: it parses, and encoding it again
/// gives the same bytes (compact, keys sorted).
bool in_line_form(const std::string& line) {
  const std::optional<quorvane::Document> record = quorvane_listen::checked_event_line(line);
  if (!record) return false;
  const quorvane::ByteBuffer again = quorvane::encode_line(*record);
  return std::string(again.data(), again.size()) == line;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- decoding ----------------------------------------------------------------------

TEST(Redact, DecodingUndoesEveryEscapeWhereverItFallsInABlock) {
  // Each escape of the line's form at every offset around the decoder's
  // 16-byte blocks, and at the very end of the text.
  const std::string escapes[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u001b"};
  for (const std::string& escape : escapes) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = std::string(at, 'x') + escape + std::string(at % 19, 'y') + escape;
      SCOPED_TRACE(text);
      EXPECT_EQ(quorvane_listen::decode_line_form(text), qvtest::decoded(text));
    }
  }
  // Appending keeps what was there.
  std::string out = "kept";
  quorvane_listen::append_decoded(out, "a\\nb");
  EXPECT_EQ(out, "kepta\nb");
}

// ---- every default kind --------------------------------------------------------

// Payloads as agents send them, in the line's form. SECRET marks where the
// secret goes (in the line's form too), @R@ where the listener puts its
// "_redacted" member.
const std::string SHELL_COMMAND =
    R"({@R@"cwd":"/home/dev/app","hook_event_name":"PreToolUse","session_id":"5b1c7a0e-8a57-4c1e-9d3f-0c2b9a4e6f10",)"
    R"("tool_input":{"command":"cd /srv && SECRET --verbose 2>&1 | tee log.txt","description":"Deploy"},"tool_name":"Bash"})"
    "\n";
const std::string FILE_CONTENTS =
    R"({@R@"hook_event_name":"PostToolUse","tool_name":"Read","tool_response":{"file":{"content":)"
    R"("# settings\n[default]\nregion = eu-west-1\nSECRET\n\n# end of file \u001b[0m café\n","numLines":6}}})"
    "\n";
const std::string ENV_DUMP =
    R"({"_pid":4242,@R@"_shim_ts_ms":1734550000000,"event":"PostToolUse",)"
    R"("tool_args":"HOME=/home/dev\nLANG=C.UTF-8\nSECRET\nPATH=/usr/local/bin:/usr/bin\nTERM=xterm-256color"})"
    "\n";

struct Kind {
  std::string id;
  std::string secret;       // what must go, in the line's form
  std::string in_context;   // the secret with the text around it that the rule reads
  const std::string* payload;
};

std::vector<Kind> default_kinds() {
  const std::string aws_id = "AKIA" + chars(BASE32, 16, 1);
  const std::string aws_secret = chars(BASE64, 40, 2);
  const std::string github = "ghp_" + chars(ALNUM, 36, 3);
  const std::string fine = "github_pat_" + chars(std::string(ALNUM) + "_", 82, 4);
  const std::string gitlab = "glpat-" + chars(URLSAFE, 20, 5);
  const std::string slack = "xoxb-" + chars("0123456789", 12, 6) + "-" + chars("0123456789", 13, 7) + "-" + chars(ALNUM, 24, 8);
  const std::string webhook = "https://hooks.slack.com/services/T" + chars(ALNUM, 8, 9) + "/B" + chars(ALNUM, 10, 10) + "/" + chars(ALNUM, 24, 11);
  const std::string anthropic = "sk-ant-api03-" + chars(URLSAFE, 93, 12) + "AA";
  const std::string openai = "sk-proj-" + chars(URLSAFE, 64, 13);
  const std::string google = "AIza" + chars(URLSAFE, 35, 14);
  const std::string oauth = "GOCSPX-" + chars(URLSAFE, 28, 15);
  const std::string stripe = "sk_live_" + chars(ALNUM, 32, 16);
  const std::string npm = "npm_" + chars(ALNUM, 36, 17);
  const std::string pypi = "pypi-AgEIcHlwaS5vcmc" + chars(URLSAFE, 70, 18);
  const std::string hf = "hf_" + chars(LETTERS, 34, 19);
  const std::string sendgrid = "SG." + chars(URLSAFE, 22, 20) + "." + chars(URLSAFE, 43, 21);
  const std::string twilio = "SK" + chars(HEX, 32, 22);
  const std::string digitalocean = "dop_v1_" + chars(HEX, 64, 23);
  const std::string shopify = "shpat_" + chars("0123456789abcdefABCDEF", 32, 24);
  const std::string azure = chars(BASE64, 86, 25) + "==";
  const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvZSJ9." + chars(URLSAFE, 43, 26);
  // A private key block in a JSON string: its line breaks are the two characters \n.
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\\n" + chars(BASE64, 70, 27) + "\\n" + chars(BASE64, 70, 28) +
                          "\\n" + chars(BASE64, 20, 29) + "==\\n-----END OPENSSH PRIVATE KEY-----";
  const std::string url_password = chars(ALNUM, 14, 30);
  const std::string basic = chars(BASE64, 28, 31) + "==";
  const std::string named = "Qz8vL2mN4kR7xW";
  return {
      {"aws-access-key-id", aws_id, "aws configure set aws_access_key_id " + aws_id, &SHELL_COMMAND},
      {"aws-secret-access-key", aws_secret, "aws_secret_access_key = " + aws_secret, &FILE_CONTENTS},
      {"github-token", github, "GITHUB_TOKEN=" + github, &ENV_DUMP},
      {"github-fine-grained-token", fine, "gh auth login --with-token <<< " + fine, &SHELL_COMMAND},
      {"gitlab-token", gitlab, "git clone https://oauth2@gitlab.example.com/x.git # " + gitlab, &SHELL_COMMAND},
      {"slack-token", slack, "SLACK_BOT=" + slack, &ENV_DUMP},
      {"slack-webhook", webhook, "curl -X POST " + webhook, &SHELL_COMMAND},
      {"anthropic-api-key", anthropic, "ANTHROPIC=" + anthropic, &ENV_DUMP},
      {"openai-api-key", openai, "openai_key: " + openai, &FILE_CONTENTS},
      {"google-api-key", google, "maps.key=" + google, &FILE_CONTENTS},
      {"google-oauth-client-secret", oauth, "oauth --client " + oauth, &SHELL_COMMAND},
      {"stripe-secret-key", stripe, "STRIPE=" + stripe, &ENV_DUMP},
      {"npm-token", npm, "//registry.npmjs.org/:_authToken=" + npm, &FILE_CONTENTS},
      {"pypi-token", pypi, "twine upload -p " + pypi + " dist/*", &SHELL_COMMAND},
      {"huggingface-token", hf, "HF_HUB=" + hf, &ENV_DUMP},
      {"sendgrid-api-key", sendgrid, "mail.key " + sendgrid, &FILE_CONTENTS},
      {"twilio-api-key", twilio, "twilio login " + twilio, &SHELL_COMMAND},
      {"digitalocean-token", digitalocean, "DO=" + digitalocean, &ENV_DUMP},
      {"shopify-token", shopify, "shop: " + shopify, &FILE_CONTENTS},
      {"azure-storage-key", azure, "AZ=DefaultEndpointsProtocol=https;AccountName=media;AccountKey=" + azure + ";EndpointSuffix=core.windows.net", &ENV_DUMP},
      {"private-key", key, key, &FILE_CONTENTS},
      {"json-web-token", jwt, "curl -b session=" + jwt + " https://app.example.com", &SHELL_COMMAND},
      {"url-password", url_password, "psql postgres://app:" + url_password + "@db.internal:5432/app", &SHELL_COMMAND},
      {"http-authorization", basic, "curl -H 'Authorization: Basic " + basic + "' https://api.example.com", &SHELL_COMMAND},
      {"named-secret", named, "DB_PASSWORD=" + named, &ENV_DUMP},
  };
}

TEST(Redact, EveryDefaultKindIsGoneAndTheRestOfTheLineStaysByteForByte) {
  const std::unique_ptr<Redactor> redactor = redactor_of();
  std::set<std::string> covered;
  for (const Kind& kind : default_kinds()) {
    SCOPED_TRACE(kind.id);
    covered.insert(kind.id);
    const std::string line = replaced(replaced(*kind.payload, "SECRET", kind.in_context), "@R@", "");
    ASSERT_TRUE(in_line_form(line)) << line;
    const std::string expected =
        replaced(replaced(*kind.payload, "SECRET", replaced(kind.in_context, kind.secret, "[REDACTED:" + kind.id + "]")),
                 "@R@", "\"_redacted\":[\"" + kind.id + "\"],");
    const std::string out = redacted(*redactor, line);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.find(kind.secret), std::string::npos);
    EXPECT_TRUE(in_line_form(out)) << out;
  }
  // The table holds every rule the listener has built in.
  quorvane_listen::RuleSet defaults;
  ASSERT_FALSE(quorvane_listen::add_rules(defaults, quorvane_listen::default_rules_text(), "built-in"));
  std::set<std::string> ids;
  for (const quorvane_listen::Rule& rule : defaults.rules) ids.insert(rule.id);
  EXPECT_EQ(covered, ids);
}

TEST(Redact, FirstPassCompiledApartOrBuiltWithTheListenerRedactsAsOneCompiledInPlaceAndNothingBefore) {
  struct Case {
    const char* name;
    quorvane_listen::PrefilterBuild (*build)(const std::vector<std::string>& patterns);
  };
  const Case cases[] = {
      {"compiled on another thread",
       [](const std::vector<std::string>& patterns) {
         quorvane_listen::PrefilterBuild build;
         std::thread compiling([&] { build = quorvane_listen::compile_prefilter(patterns); });
         compiling.join();
         return build;
       }},
      {"built with the listener, for any x86-64",
       [](const std::vector<std::string>& patterns) {
         EXPECT_EQ(patterns.size(), quorvane_listen::builtin_prefilter_rule_count());
         return quorvane_listen::load_prefilter(quorvane_listen::builtin_prefilter_bytes(),
                                                quorvane_listen::builtin_unfiltered_rules());
       }},
  };
  const std::unique_ptr<Redactor> in_place = redactor_of();
  std::vector<std::string> lines;
  for (const Kind& kind : default_kinds()) lines.push_back(replaced(replaced(*kind.payload, "SECRET", kind.in_context), "@R@", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedactionSettings settings;
    ASSERT_FALSE(quorvane_listen::add_rules(settings.rules, quorvane_listen::default_rules_text(), "built-in"));
    std::string problem;
    const std::unique_ptr<Redactor> later = Redactor::make_without_prefilter(std::move(settings), problem);
    ASSERT_TRUE(later) << problem;
    ASSERT_FALSE(later->ready());
    // Until its first pass is in, a secret cannot be found: every line is dropped.
    for (const std::string& line : lines) EXPECT_EQ(redacted(*later, line), "(dropped: the matching engine is not ready)");

    quorvane_listen::PrefilterBuild build = c.build(later->prefilter_patterns());
    ASSERT_TRUE(build.prefilter) << build.problem;
    later->install(std::move(*build.prefilter));
    ASSERT_TRUE(later->ready());
    EXPECT_EQ(later->unfiltered_rule_count(), in_place->unfiltered_rule_count());
    for (const std::string& line : lines) {
      const std::string out = redacted(*later, line);
      EXPECT_NE(out, line);
      EXPECT_EQ(out, redacted(*in_place, line));
    }
  }
}

TEST(Redact, SecretsSplitByEscapesAreFoundInTheDecodedText) {
  const std::unique_ptr<Redactor> redactor = redactor_of();
  const std::string github = "ghp_" + chars(ALNUM, 36, 40);
  const std::string hook = "https://hooks.slack.com/services/T0ABCDEFG/B0HIJKLMN/" + chars(ALNUM, 24, 41);
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      // \u0067 is 'g', \u005f '_': the raw line never holds "ghp_".
      {R"({"a":"token \u0067hp\u005f)" + github.substr(4) + "\"}\n",
       R"({"_redacted":["github-token"],"a":"token [REDACTED:github-token]"})" "\n"},
      // \/ for every slash, and white space and unsorted keys from a client
      // other than the shim: the line comes out in the shim's form.
      {"{ \"z\": 1, \"a\" : \"curl " + replaced(hook, "/", "\\/") + "\" }\n",
       R"({"_redacted":["slack-webhook"],"a":"curl [REDACTED:slack-webhook]","z":1})" "\n"},
      // The name and its value split across a \" and a \t.
      {R"({"f":"{\"password\":\t\"Xq7!rT2#kLm9\"}"})" "\n",
       R"({"_redacted":["named-secret"],"f":"{\"password\":\t\"[REDACTED:named-secret]\"}"})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redacted(*redactor, c.line), c.expected);
  }
}

TEST(Redact, LookAlikesStay) {
  const std::unique_ptr<Redactor> redactor = redactor_of();
  const std::string lines[] = {
      R"({"tool_input":{"command":"git show 3f786850e387550fdab836ed7e6dc881de23001b && git cat-file -p 9e1f0a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f"}})" "\n",
      R"({"session_id":"528d6bcd-7284-32f8-ef74-659cf8ba03f0","transcript_path":"/home/dev/.agent/528d6bcd-7284-32f8-ef74-659cf8ba03f0.jsonl"})" "\n",
      R"({"content":"\"node_modules/left-pad\": {\n  \"integrity\": \"sha512-4p1/d8ol4eRvwyMS3C5mFyIk/ZTbP2ed7qVLdEgE2mpFJzw9jBuMhClQk9s6o8vsp6d5w8VXSDZgfu5IJMkaxQ==\",\n  \"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\n}"})" "\n",
      R"({"content":"<img src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==\">"})" "\n",
      R"({"content":"Stripe.setPublishableKey('pk_live_51HqLyjWDarjtT1zdp7dcXhZ8m3Tq9YbNnQK2vLr8FgHsUe');"})" "\n",
      R"({"content":"account 123456789012 in eu-west-1; twilio account AC0123456789abcdef0123456789abcdef"})" "\n",
      R"({"content":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl dev@laptop\n-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----"})" "\n",
      R"({"prompt":"Forgot your password? The token count was 1234 and the secret is to retry. Use $API_KEY from the env.","x":"password: ${DB_PASSWORD}"})" "\n",
      R"({"content":"max_tokens = 4096\ntokenizer = \"cl100k\"\npassword_file=/etc/app/pass"})" "\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(redacted(*redactor, line), line);
  }
}

TEST(Redact, OverlappingFindsMakeOneMarkerAndEachIdIsListedOnceInOrder) {
  const std::unique_ptr<Redactor> redactor = redactor_of();
  const std::string aws_id = "AKIA" + chars(BASE32, 16, 50);
  const std::string aws_secret = chars(BASE64, 40, 51);
  const std::string github = "ghp_" + chars(ALNUM, 36, 52);
  // The named-secret rule also finds the AWS secret and the token: the
  // more specific, earlier rule's marker stands for both.
  const std::string line = R"({"_redacted":["forged"],"b":[")" + github + R"(",{"c":"aws_secret_access_key=)" + aws_secret +
                           R"("}],"a":"GITHUB_TOKEN=)" + github + " id " + aws_id + "\"}\n";
  EXPECT_EQ(redacted(*redactor, line),
            R"({"_redacted":["aws-access-key-id","aws-secret-access-key","github-token"],)"
            R"("a":"GITHUB_TOKEN=[REDACTED:github-token] id [REDACTED:aws-access-key-id]",)"
            R"("b":["[REDACTED:github-token]",{"c":"aws_secret_access_key=[REDACTED:aws-secret-access-key]"}]})" "\n");
  // A line redacted once passes again unchanged.
  const std::string once = redacted(*redactor, line);
  EXPECT_EQ(redacted(*redactor, once), once);
}

// ---- fingerprints -------------------------------------------------------------

TEST(Redact, FingerprintsAreTheKeyedHashOfTheSecretAndTheSameEveryTime) {
  // HMAC-SHA-256 of RFC 4231's second case, first twelve hex digits.
  EXPECT_EQ(quorvane_listen::fingerprint("Jefe", "what do ya want for nothing?"), "5bdcc146bf60");
  const std::string github = "ghp_" + chars(ALNUM, 36, 60);
  const std::string line = R"({"a":")" + github + R"(","b":"again )" + github + "\"}\n";
  const std::string print = *quorvane_listen::fingerprint("team key of sixteen+ bytes", github);
  const std::unique_ptr<Redactor> first = redactor_of({}, "team key of sixteen+ bytes");
  const std::unique_ptr<Redactor> second = redactor_of({}, "team key of sixteen+ bytes");
  const std::string expected = R"({"_redacted":["github-token"],"a":"[REDACTED:github-token:)" + print +
                               R"(]","b":"again [REDACTED:github-token:)" + print + "]\"}\n";
  EXPECT_EQ(redacted(*first, line), expected);
  EXPECT_EQ(redacted(*first, line), expected);
  EXPECT_EQ(redacted(*second, line), expected);
  // Another key, another fingerprint; another secret, another fingerprint.
  EXPECT_NE(redacted(*redactor_of({}, "another team's key, 16+ bytes"), line), expected);
  EXPECT_NE(*quorvane_listen::fingerprint("team key of sixteen+ bytes", "ghp_" + chars(ALNUM, 36, 61)), print);
}

// ---- dropped members ------------------------------------------------------------

TEST(Redact, DroppedMembersGiveTheBytesTheirValueTookInTheLine) {
  const std::unique_ptr<Redactor> redactor = redactor_of({}, {}, {"prompt", "tool_response"}, false);
  const std::string values[] = {
      R"("tab\there \"quoted\" \u001b café")",
      R"({"file":{"content":"a\nb","n":[1,-2,3.5,1e+300,true,false,null]},"e":{},"f":[]})",
      R"([-9223372036854775808,18446744073709551615,0.1])",
      "null",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string line = R"({"a":1,"prompt":"hi","tool_response":)" + value + R"(,"z":"ghp_kept_without_rules"})" "\n";
    EXPECT_EQ(redacted(*redactor, line), R"({"a":1,"prompt":{"dropped_bytes":4},"tool_response":{"dropped_bytes":)" +
                                             std::to_string(value.size()) + R"(},"z":"ghp_kept_without_rules"})" "\n");
  }
  // A line without the members passes as it came.
  EXPECT_EQ(redacted(*redactor, "{\"a\":1}\n"), "{\"a\":1}\n");
}

// ---- team rules ------------------------------------------------------------------

const std::string TEAM_RULES = R"(title = "acme"
[allowlist]
stopwords = ["acme_test"]

[[rules]]
id = "acme-internal-token"
description = "Acme's service tokens"
regex = '''\b(acme_[a-z0-9]{16})\b'''
keywords = ["acme_"]
tags = ["internal"]

[[rules]]
id = "acme-ticket-secret"
regex = '''ticket=(T-[0-9]{6})-(S[0-9A-F]{12})'''
secretGroup = 2
entropy = 2.0
  [[rules.allowlists]]
  regexTarget = "match"
  regexes = ['''T-000000''']

[[rules]]
id = "acme-any-byte"
regex = '''acme\C\Cx'''
)";

TEST(Redact, TeamRulesFileIsLoadedAndApplied) {
  const std::unique_ptr<Redactor> redactor = redactor_of({TEAM_RULES});
  EXPECT_EQ(redactor->rule_count(), 28u);
  // A regex the first pass cannot take (\C) still runs, in RE2 alone.
  EXPECT_EQ(redactor->unfiltered_rule_count(), 1u);
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {R"({"a":"export T=acme_0123456789abcdef"})" "\n",
       R"({"_redacted":["acme-internal-token"],"a":"export T=[REDACTED:acme-internal-token]"})" "\n"},
      // Only the secret group goes; the global stopword keeps a test token.
      {R"({"a":"ticket=T-123456-S0123456789AB acme_test00000000aa"})" "\n",
       R"({"_redacted":["acme-ticket-secret"],"a":"ticket=T-123456-[REDACTED:acme-ticket-secret] acme_test00000000aa"})" "\n"},
      // The rule's allowlist reads the whole match.
      {R"({"a":"ticket=T-000000-S0123456789AB"})" "\n", R"({"a":"ticket=T-000000-S0123456789AB"})" "\n"},
      // Below the entropy floor: kept.
      {R"({"a":"ticket=T-123456-SAAAAAAAAAAAA"})" "\n", R"({"a":"ticket=T-123456-SAAAAAAAAAAAA"})" "\n"},
      {R"({"a":"acme!!x"})" "\n", R"({"_redacted":["acme-any-byte"],"a":"[REDACTED:acme-any-byte]"})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redacted(*redactor, c.line), c.expected);
  }
  // A rule of an id loaded already replaces it.
  const std::unique_ptr<Redactor> replacing =
      redactor_of({"[[rules]]\nid = \"github-token\"\nregex = '''\\bghp_never'''\n"});
  const std::string token = R"({"a":"ghp_)" + chars(ALNUM, 36, 70) + "\"}\n";
  EXPECT_EQ(redacted(*replacing, token), token);
}

TEST(Redact, BrokenRulesFilesAreRefusedNamingTheRuleOrTheKeyAndItsLine) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"[[rules]]\nid = \"acme\"\nregex = '''(unclosed'''\n", "team.toml:3: the regex of rule 'acme' does not compile"},
      {"[[rules]]\nid = \"acme\"\nregex = 'a'\nkeyword = [\"a\"]\n", "team.toml:4: unknown key 'keyword' in rule 'acme'"},
      {"title = \"x\"\n\n[extend]\nuseDefault = true\n", "team.toml:3: unknown key 'extend' in the rules file"},
      {"[[rules]]\nid = \"acme\"\nregex = 'a'\n[[rules.allowlists]]\npaths = ['x']\n",
       "team.toml:5: unknown key 'paths' in an allowlist of rule 'acme'"},
      {"[[rules]]\nid = \"acme\"\nregex = '(a)'\nsecretGroup = 2\n", "team.toml:4: 'secretGroup' in rule 'acme' must be at most"},
      {"[[rules]]\nid = \"acme\"\nregex = 'a'\nentropy = 9.5\n", "team.toml:4: 'entropy' in rule 'acme' must be a number"},
      {"[[rules]]\nid = \"acme\"\nregex = 'a'\n[[rules.allowlists]]\nregexes = ['(']\n",
       "team.toml:5: a regex of an allowlist of rule 'acme' does not compile"},
      {"[[rules]]\nregex = 'a'\n", "team.toml:1: a rule without an id"},
      {"[[rules]]\nid = \"a b\"\nregex = 'a'\n", "rule id 'a b' may hold only"},
      {"[[rules]]\nid = \"acme\"\n", "team.toml:1: rule 'acme' has no regex"},
      {"[[rules]\nid = 1\n", "team.toml:1: not TOML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    quorvane_listen::RuleSet rules;
    const std::optional<std::string> problem = quorvane_listen::add_rules(rules, c.text, "team.toml");
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
  }
}

// ---- the longest line ----------------------------------------------------------------

TEST(Redact, CatastrophicBacktrackingShapedRuleOverTheLongestLineFinishesAndNoLineOutgrowsIt) {
  // Nested repeats that a backtracking engine takes exponential time over
  // on a long run of 'a' without the final 'b'; in a linear engine this is
  // one pass. The test's own timeout is the bound; no time is asserted.
  const std::string hostile = "[[rules]]\nid = \"hostile\"\nregex = '''(a+)+(a|aa)*b'''\n"
                              "[[rules]]\nid = \"hostile-many\"\nregex = '''(?:a|a?a?)*c(.*)*d'''\n";
  const std::unique_ptr<Redactor> redactor = redactor_of({hostile});
  const std::string prefix = R"({"a":")";
  const std::string suffix = "\"}\n";
  std::string line = prefix + std::string(quorvane::MAX_EVENT_LINE_BYTES - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(line.size(), quorvane::MAX_EVENT_LINE_BYTES);
  EXPECT_EQ(redacted(*redactor, line), line);
  // Redacted, a line of many short secrets would outgrow the longest line
  // every later hop takes: it is dropped instead.
  std::string many = prefix;
  for (int i = 0; i < 60000; ++i) many += "password=Xq7rT2kLm9 ";
  many += std::string(quorvane::MAX_EVENT_LINE_BYTES - 64 - many.size(), ' ') + suffix;
  EXPECT_EQ(redacted(*redactor, many).rfind("(dropped: redacted, it is longer than", 0), 0u);
  // A rule that matches everywhere: past the most matches a line may
  // hold, the line is dropped, within the bound on its time and memory.
  const std::unique_ptr<Redactor> everywhere = redactor_of({"[[rules]]\nid = \"every-a\"\nregex = 'a'\n"}, {}, {}, false);
  EXPECT_EQ(redacted(*everywhere, line), "(dropped: more than 65536 matches)");
  // With the 'b' at its end, the whole string is the secret.
  line[line.size() - suffix.size() - 1] = 'b';
  EXPECT_EQ(redacted(*redactor, line), "{\"_redacted\":[\"hostile\"],\"a\":\"[REDACTED:hostile]\"}\n");
}

}  // namespace
