/*
 * Settles which variables a run is given and in what order. When a configuration is saved,
 * checkEnv judges its variables and the form of its env file path. At a start, Environ reads that
 * file, has ParseEnvFile split it into variables and puts the configuration's own behind them.
 * ParseEnvFile works line by line and leaves quotes and trailing comments to envValue; their plain
 * errors gain a line number there, then the file name and a code in Environ.
 */
#include "host/runs/env.hpp"

#include <set>

#include <utf8proc.h>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "lib/base/text.hpp"

namespace qm::runs {

namespace {

using api::CodeInvalid;
using api::CodeTooLarge;
using api::Errorf;

// Valid UTF-8 without a character of the control category; tabs pass.
bool oneLine(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
    // A tab is 0x09 and would fail the next test, so it is let through first.
    if (cp == '\t') continue;
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
  }
  return true;
}

}  // namespace

bool VarName(std::string_view name) {
  // The empty test must come first, as name[0] needs a character.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    // Written-out ASCII ranges do not depend on the locale, and they refuse each byte of a
    // multi-byte character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status checkEnv(const std::vector<proto::EnvVar>& vars, std::string_view envFile) {
  // The count is tested before any name, so an oversized list is refused without walking it.
  if (vars.size() > MaxVars) return Fail(Errorf(CodeTooLarge, "a run configuration sets at most %d variables", MaxVars));
  // The views point into vars, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& v : vars) {
    if (!VarName(v.Name))
      return Fail(Errorf(CodeInvalid, "%q is not a variable name: use letters, digits and _, not starting with a digit",
                         v.Name));
    // The name has passed VarName by now, so it can be printed unquoted. Case counts: A and a are
    // two variables.
    if (!seen.insert(v.Name).second) return Fail(Errorf(CodeInvalid, "%s is set twice", v.Name));
    if (v.Value.size() > MaxValueBytes)
      return Fail(Errorf(CodeTooLarge, "the value of %s is at most %d bytes", v.Name, MaxValueBytes));
    if (!oneLine(v.Value))
      return Fail(Errorf(CodeInvalid, "the value of %s is one line without control characters", v.Name));
  }
  if (!envFile.empty())
    if (auto c = files::Clean(envFile); !c) return Fail(c.error());
  return {};
}

Result<std::vector<std::string>> Environ(const std::string& folder, const proto::RunConfig& cfg) {
  std::vector<std::string> out;
  if (!cfg.EnvFile.empty()) {
    // Never more than the limit is read; a larger file is told from one over
    // the files' own cap by its size.
    auto text = files::ReadAtMost(folder, cfg.EnvFile, MaxEnvFileBytes);
    if (!text) {
      const auto* coded = api::AsCoded(text.error());
      bool over = coded && coded->code == api::CodeTooLarge.text;
      if (over) {
        // A file of 70000 bytes is under the files' cap and gets this message with 65536 / 1024 =
        // 64 KB, as does one whose size cannot be had. At or above the cap, the files' own message
        // is used below.
        auto size = files::Size(folder, cfg.EnvFile);
        if (!size || *size < files::MaxFileBytes)
          return Fail(Errorf(CodeTooLarge, "the env file %s is over %d KB", cfg.EnvFile, MaxEnvFileBytes / 1024));
      }
      std::string why = coded ? coded->message : api::Plain(text.error());
      return Fail(Errorf(CodeInvalid, "could not read the env file %s: %s", cfg.EnvFile, why));
    }
    auto vars = ParseEnvFile(*text);
    if (!vars) return Fail(Errorf(CodeInvalid, "the env file %s: %s", cfg.EnvFile, vars.error()));
    for (const auto& v : *vars) out.push_back(v.Name + "=" + v.Value);
  }
  // Nothing is merged: A=file from the file and A=own from here are both returned, in that order.
  for (const auto& v : cfg.Env) out.push_back(v.Name + "=" + v.Value);
  return out;
}

Result<std::vector<proto::EnvVar>> ParseEnvFile(std::string_view text) {
  // Left in place, the mark would become part of the first name and VarName would refuse it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<proto::EnvVar> out;
  int number = 0;
  size_t at = 0;
  // With <= a final empty line is visited too: for "A=1\n" at goes 0, 4, 5 and the loop ends past
  // the size of 4.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    ++number;
    // A CR before the LF belongs to the line end.
    if (end < text.size() && raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The space is part of the match, so exportFOO=1 and export=1 keep their names; the trim
    // removes further spaces.
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    // The first "=" splits, so A=b=c has the value b=c.
    size_t eq = line.find('=');
    std::string_view name = eq == std::string_view::npos ? std::string_view{} : base::TrimSpace(line.substr(0, eq));
    if (eq == std::string_view::npos || !VarName(name))
      return Fail(base::Errorf("line %d is not NAME=value", number));
    auto value = envValue(base::TrimSpace(line.substr(eq + 1)));
    if (!value) return Fail(base::Errorf("line %d: %s", number, value.error().Text()));
    // A NUL would end the value at exec without a word: refused, not shortened.
    if (base::HoldsNUL(*value)) return Fail(base::Errorf("line %d is not NAME=value", number));
    out.push_back({std::string(name), std::move(*value)});
  }
  return out;
}

Result<std::string> envValue(std::string_view text) {
  auto unclosed = [] { return base::New("a quote is not closed"); };
  if (text.starts_with('\'')) {
    size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return Fail(unclosed());
    // Nothing is unescaped in single quotes, and text behind the closing one is dropped: 'it''s'
    // gives it.
    return std::string(text.substr(1, close - 1));
  }
  if (text.starts_with('"')) {
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      // This break leaves the loop, unlike those in the switch, so a lone backslash at the end is
      // reported as an unclosed quote.
      if (i + 1 >= text.size()) break;
      char e = text[++i];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        // An unknown escape keeps its backslash: \$ stays two characters.
        default:
          out += '\\';
          out += e;
      }
    }
    return Fail(unclosed());
  }
  // A comment needs a space before the #: a#b stays whole, while "bar baz # note" is cut at 7 to
  // "bar baz".
  size_t hash = text.find(" #");
  if (hash == std::string_view::npos) return std::string(text);
  return std::string(base::TrimSpace(text.substr(0, hash)));
}

}  // namespace qm::runs
