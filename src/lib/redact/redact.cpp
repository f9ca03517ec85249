#include "lib/redact/redact.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::redact {

namespace {

// One rule: a pattern and how its match is rewritten. Rules that keep an
// introducing part capture it as \1.
struct Rule {
  const char* pattern;
  const char* rewrite;
};

constexpr Rule Rules[] = {
    // PEM private keys, through the first end marker or the end of the text.
    {R"(-----BEGIN [^-]*PRIVATE KEY-----(?s:.*?)(?:-----END [^-]*-----|\z))", "[hidden]"},
    // Credentials in URLs: scheme://user:password@
    {R"((?i)\b([a-z][a-z0-9+.\-]*://)[^\s/@]+@)", "\\1[hidden]@"},
    // Service tokens: provider secret keys, GitHub classic (ghp, gho, ghu, ghs,
    // ghr) and fine-grained tokens, GitLab personal tokens, Slack app, bot,
    // user and refresh tokens.
    {R"(\b(?:sk|gh[pousr]|github_pat|glpat|xox[abpr])[-_][A-Za-z0-9_\-]{8,})", "[hidden]"},
    // Long-term AWS access key ids.
    {R"(\bAKIA[A-Z0-9]{16}\b)", "[hidden]"},
    // JSON Web Tokens: every header starts {"<letter>, which encodes as eyJ.
    {R"(\beyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]*)", "[hidden]"},
    // Secrets given as key and value.
    {R"((?i)\b([a-z0-9_]*(?:token|secret|password|passwd|passphrase|passkey|apikey|api-key|api_key|_key|credential|credentials|authorization)["']?\s*[=:]\s*["']?(?:(?:bearer|basic)\s+)?)[^\s"'&,]+)",
     "\\1[hidden]"},
    // Bearer and basic credentials, and parameters in a page address's fragment.
    {R"((?i)(#[a-z]+=|\b(?:bearer|basic)\s+)[a-z0-9._~+/=\-]{8,})", "\\1[hidden]"},
    // Pairing join and invite codes.
    {R"((?i)((?:^|\s)--?(?:join|invite)(?:\s+|=)|\bjoin code\s+)[^\s"']+)", "\\1[hidden]"},
    // Join codes and invites in the environment or as JSON members.
    {R"((?i)(\bQUILLMERE_REMOTE_(?:JOIN|INVITE)=|["'](?:join|invite|joinCode|join_code)["']\s*:\s*["'])[^\s"']+)", "\\1[hidden]"},
    // A pairing link's fragment carries the link's secret.
    {R"(#1\.[A-Za-z0-9_\-.]+)", "[hidden]"},
    // Route tokens and relay credentials written out as words.
    {R"((?i)(\broute[ _\-]?token["']?\s*[=:]?\s*["']?|\brelay credential\s+)[A-Za-z0-9._~+/=_\-]{8,})", "\\1[hidden]"},
    // Long hexadecimal runs.
    {R"(\b[0-9A-Fa-f]{32,}\b)", "[hidden]"},
    // Codes: a value with a letter or "%", or a long one without; short numbers
    // (exit codes) stay.
    {R"((?i)(\bcode["']?\s*[=:]\s*["']?)(?:[a-z0-9._~+/=%\-]*[a-z%][a-z0-9._~+/=%\-]*|[0-9._~+/=\-]{6,}))", "\\1[hidden]"},
};

// Runs of 40 or more that are hidden only when they mix digits and both cases.
constexpr const char* LongRun = R"(([A-Za-z0-9_+=\-]{40,}))";

RE2::Options options() {
  RE2::Options o;
  // Bytes, not characters: every rule is about ASCII, and invalid UTF-8 in a
  // log line must pass through untouched.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The set decides which rules match at all; each rule's own program, which only
// a text with a secret needs, is compiled the first time one does.
struct Compiled {
  static constexpr size_t N = std::size(Rules);
  mutable std::unique_ptr<RE2> rules[N];
  mutable std::once_flag made[N];
  std::unique_ptr<RE2> longRun;
  std::unique_ptr<RE2::Set> any;  // the rules, then LongRun: does any match at all?

  Compiled() : any(std::make_unique<RE2::Set>(options(), RE2::UNANCHORED)) {
    for (const auto& r : Rules) any->Add(r.pattern, nullptr);
    longRun = std::make_unique<RE2>(LongRun, options());
    any->Add(LongRun, nullptr);
    any->Compile();
  }

  const RE2& rule(size_t i) const {
    std::call_once(made[i], [&] { rules[i] = std::make_unique<RE2>(Rules[i].pattern, options()); });
    return *rules[i];
  }
  // The rules that match s, in order; every rule when the set could not tell.
  std::vector<int> matching(const std::string& s) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo err{RE2::Set::kNoError};
    if (!any->Match(s, &hits, &err) && err.kind != RE2::Set::kNoError)
      for (size_t i = 0; i < N; ++i) hits.push_back(int(i));
    std::sort(hits.begin(), hits.end());
    return hits;
  }
};

const Compiled& compiled() {
  static const Compiled c;
  return c;
}

bool mixed(std::string_view run) {
  bool digit = false, upper = false, lower = false;
  for (char c : run) {
    digit |= c >= '0' && c <= '9';
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
  }
  return digit && upper && lower;
}

std::string hideLongRuns(const RE2& re, const std::string& s) {
  std::string out;
  re2::StringPiece in(s), run;
  const char* done = s.data();
  while (RE2::FindAndConsume(&in, re, &run)) {
    if (!mixed(std::string_view(run.data(), run.size()))) continue;
    out.append(done, size_t(run.data() - done));
    out.append(Hidden);
    done = run.data() + run.size();
  }
  if (done == s.data()) return s;
  out.append(done, size_t(s.data() + s.size() - done));
  return out;
}

// Whether any rule could match: each rule's match holds one of these words,
// in any case, or a run of 32 or more of the long runs' characters (a hex run
// is one too). Most text holds none, and finding that out costs less than the
// set's first pass, which builds its automaton as it goes.
constexpr std::string_view Words[] = {
    "-----begin", "://",   "sk-",   "sk_",   "ghp",        "gho",        "ghu",      "ghs",    "ghr",
    "github_pat", "glpat", "xox",   "akia",  "eyj",        "token",      "secret",   "passw",  "passphrase",
    "passkey",    "apikey", "api-key", "_key", "credential", "authorization", "#",    "bearer", "basic",
    "join",       "invite", "route", "relay credential", "code"};
constexpr size_t RunAtLeast = 32;

constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

constexpr bool runChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '=' || c == '-';
}

bool mayHold(std::string_view s) {
  static constexpr auto firsts = [] {
    std::array<bool, 256> f{};
    for (auto w : Words) f[static_cast<unsigned char>(w[0])] = true;
    return f;
  }();
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = lower(static_cast<unsigned char>(s[i]));
    run = runChar(c) ? run + 1 : 0;
    if (run >= RunAtLeast) return true;
    if (!firsts[c]) continue;
    for (auto w : Words) {
      if (static_cast<unsigned char>(w[0]) != c || s.size() - i < w.size()) continue;
      size_t k = 1;
      while (k < w.size() && lower(static_cast<unsigned char>(s[i + k])) == static_cast<unsigned char>(w[k])) ++k;
      if (k == w.size()) return true;
    }
  }
  return false;
}

}  // namespace

namespace {

std::string onePass(const Compiled& c, std::string s) {
  // Each rule in turn on what the rules before it left, as the set says which
  // of them match that text; it is asked again after every change.
  auto hits = c.matching(s);
  for (size_t i = 0; i < Compiled::N; ++i) {
    if (!std::binary_search(hits.begin(), hits.end(), int(i))) continue;
    if (RE2::GlobalReplace(&s, c.rule(i), Rules[i].rewrite) > 0) hits = c.matching(s);
  }
  return hideLongRuns(*c.longRun, s);
}

}  // namespace

std::string Text(std::string_view text) {
  if (!mayHold(text)) return std::string(text);
  const Compiled& c = compiled();
  // Nearly every line holds no secret: one pass over all rules decides that.
  if (!c.any->Match(re2::StringPiece(text.data(), text.size()), nullptr)) return std::string(text);
  // A later rule can take away what kept an earlier one from matching (a "/"
  // inside a hidden token, say), so the rules run until nothing changes; that
  // makes a redacted text redact to itself.
  std::string s = onePass(c, std::string(text));
  for (int pass = 0; pass < 8; ++pass) {
    if (!c.any->Match(re2::StringPiece(s.data(), s.size()), nullptr)) break;
    std::string next = onePass(c, s);
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

Result<size_t> writer::Write(std::string_view b) {
  auto r = out_(Text(b));
  if (!r) return Fail(r.error());
  return b.size();
}

Sink Writer(Sink out) {
  auto w = std::make_shared<writer>(std::move(out));
  return [w](std::string_view b) { return w->Write(b); };
}

}  // namespace qm::redact
