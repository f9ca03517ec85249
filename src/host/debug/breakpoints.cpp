/*
 * Checks and tidies breakpoints and keeps them per project in a map that is written out through a
 * BreakpointStore. Set and Replace both end in the private set, which cleans the path, passes each
 * breakpoint through Checked and, under mu_, saves a changed copy of the whole map before adopting
 * it. Checked in turn uses Watchable for the condition and for every expression LogParts finds in
 * the log message. Input that fails a check returns before the lock is taken and leaves both the
 * map and the store as they were.
 */
#include "host/debug/breakpoints.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "lib/gocmd/gocmd.hpp"
#include "lib/base/text.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::debug {

namespace {

// Compiled once, on first use. ">= 5", "%3" and "7" match; "=5" does not, nor does an empty text,
// so callers treat an empty hit count as absent before asking. Nine digits at most keep the number
// within 32 bits.
const RE2& hitCountPattern() {
  static const RE2 re(R"(^(==|!=|>=|<=|>|<|%)?\s*[0-9]{1,9}$)");
  return re;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

size_t count(const Files& f) {
  size_t n = 0;
  for (const auto& [path, list] : f) n += list.size();
  return n;
}

}  // namespace

// ---- the file ----

Result<AllBreakpoints> BreakpointFile::Load() {
  AllBreakpoints all;
  auto r = statefile::Recover(path_, all);
  if (!r) return Fail(r.error());
  // A file set aside still counts as a successful load; without a logger it simply goes
  // unreported.
  if (!r->movedTo.empty() && log_) log_->Printf("debug: %s could not be read and was set aside as %s", path_, r->movedTo);
  return all;
}

Status BreakpointFile::Save(const AllBreakpoints& all) { return statefile::Save(path_, all); }

// ---- the store ----

Result<std::unique_ptr<Breakpoints>> Breakpoints::Open(std::shared_ptr<BreakpointStore> store) {
  auto all = store->Load();
  if (!all) return Fail(all.error());
  auto b = std::make_unique<Breakpoints>(std::move(store));
  // Nobody else can reach the new object yet, but all_ is declared as guarded by mu_. The loaded
  // breakpoints are taken as they are, without passing through Checked.
  base::Lock l(b->mu_);
  b->all_ = std::move(*all);
  return b;
}

Files Breakpoints::Of(const std::string& project) const {
  base::Lock l(mu_);
  auto it = all_.find(project);
  return it == all_.end() ? Files{} : it->second;
}

Result<Breakpoints::Kept> Breakpoints::Set(const std::string& project, std::string_view path,
                                           std::vector<proto::DebugBreakpoint> list) {
  return set(project, path, std::move(list), nullptr);
}

Result<Breakpoints::Kept> Breakpoints::Replace(const std::string& project, std::string_view path,
                                               const std::vector<proto::DebugBreakpoint>& was,
                                               std::vector<proto::DebugBreakpoint> list) {
  return set(project, path, std::move(list), &was);
}

// A null "was" means an unconditional replacement; otherwise the stored list must still equal it.
Result<Breakpoints::Kept> Breakpoints::set(const std::string& project, std::string_view path,
                                           std::vector<proto::DebugBreakpoint> list,
                                           const std::vector<proto::DebugBreakpoint>* was) {
  auto clean = files::Clean(path);
  bool bad = !clean || clean->empty() || *clean == ".";
  if (!bad) {
    // Refuses ".git" in any letter case as any component, not only the first: "a/.GIT/config"
    // fails on its second piece, while ".gitignore" passes because whole components are compared.
    for (std::string_view rest = *clean; !bad;) {
      size_t slash = rest.find('/');
      bad = base::EqualFoldASCII(rest.substr(0, slash), ".git");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (bad) return Fail(api::Errorf(api::CodeInvalid, "a breakpoint needs a file in the folder"));
  std::map<int, proto::DebugBreakpoint> byLine;
  for (const auto& bp : list) {
    auto c = Checked(bp);
    if (!c) return Fail(c.error());
    byLine[c->Line] = std::move(*c);  // the later of two on a line wins
  }
  std::vector<proto::DebugBreakpoint> kept;
  for (auto& [line, bp] : byLine) kept.push_back(std::move(bp));

  base::Lock l(mu_);
  Files files;
  if (auto it = all_.find(project); it != all_.end()) files = it->second;
  // A file without an entry compares as an empty list. The comparison is exact, so "was" has to be
  // in stored form, with trimmed texts and sorted lines. A mismatch is a successful result marked
  // stale, not an error.
  if (was) {
    auto it = files.find(*clean);
    auto now = it == files.end() ? std::vector<proto::DebugBreakpoint>{} : it->second;
    if (now != *was) return Kept{*clean, std::move(now), true};
  }
  // Cleared files, and below them projects left without files, lose their entries, so no empty
  // ones pile up.
  if (kept.empty()) files.erase(*clean);
  else files[*clean] = kept;
  // Counted after the replacement, so a file's old breakpoints do not weigh against its new ones:
  // at 500, swapping three for three passes and adding one more fails.
  if (count(files) > MaxBreakpoints)
    return Fail(api::Errorf(api::CodeTooLarge, "a project keeps at most %d breakpoints", MaxBreakpoints));
  AllBreakpoints next = all_;
  if (files.empty()) next.erase(project);
  else next[project] = std::move(files);
  if (auto s = store_->Save(next); !s) return Fail(s.error());
  all_ = std::move(next);
  return Kept{*clean, std::move(kept)};
}

// The callback runs with mu_ held, so it must not call back into this object.
Status Breakpoints::Forget(const std::function<bool(const std::string&)>& keep) {
  base::Lock l(mu_);
  AllBreakpoints next;
  bool dropped = false;
  for (const auto& [id, files] : all_) {
    if (keep(id)) next.emplace(id, files);
    else dropped = true;
  }
  // With nothing dropped, the store is not written at all.
  if (!dropped) return {};
  if (auto s = store_->Save(next); !s) return s;
  all_ = std::move(next);
  return {};
}

// A null "unplaced" leaves those lists empty. Unplaced lines of a path that has no stored
// breakpoints are not listed.
std::vector<proto::DebugFileBreakpoints> Listed(const Files& files, const Unplaced* unplaced) {
  std::vector<proto::DebugFileBreakpoints> out;
  for (const auto& [path, list] : files) {
    proto::DebugFileBreakpoints f{path, list, {}};
    if (unplaced)
      if (auto it = unplaced->find(path); it != unplaced->end()) f.Unplaced = it->second;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- checks ----

bool Identifier(char32_t c) {
  if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Besides the run from 0xC0, which skips the multiplication and division signs, Latin-1 has
  // three lone letters: 0xAA, 0xB5 and 0xBA.
  if (c <= 0xFF) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  auto cat = utf8proc_category(utf8proc_int32_t(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

Status Watchable(std::string_view expr) {
  if (expr.empty()) return Fail(api::Errorf(api::CodeInvalid, "type an expression"));
  if (expr.size() > MaxExpressionBytes)
    return Fail(api::Errorf(api::CodeTooLarge, "an expression is at most %d bytes", MaxExpressionBytes));
  std::string lower(expr);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The word is refused only when it stands alone or the name ends there: "call f()", "CALL" and
  // "dlv x" fail, while "callback" passes because "b" continues the name. A blank in front would
  // keep the prefix from matching, hence the need for trimmed input.
  for (std::string_view word : {"call", "dlv"}) {
    if (!std::string_view(lower).starts_with(word)) continue;
    if (lower.size() == word.size() || !Identifier(static_cast<unsigned char>(lower[word.size()])))
      return Fail(api::Errorf(api::CodeInvalid,
                              "an expression here reads values; it cannot call a function or run a debugger command"));
  }
  return {};
}

// Braces do not nest. "a {x} b {y+1}" gives "x" and "y+1", but "{a{b}}" pairs the first { with the
// first } and then fails on the } left over. The parts are returned untrimmed, and "{}" gives an
// empty one.
Result<std::vector<std::string>> LogParts(std::string_view log) {
  std::vector<std::string> parts;
  std::string_view rest = log;
  for (size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    size_t close = rest.find('}', open);
    if (close == std::string_view::npos || rest.substr(0, open).find('}') != std::string_view::npos)
      return Fail(api::Errorf(api::CodeInvalid, "each { in the log message needs a } after it"));
    parts.emplace_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
  }
  if (rest.find('}') != std::string_view::npos)
    return Fail(api::Errorf(api::CodeInvalid, "a } in the log message has no { before it"));
  return parts;
}

bool HitCount(std::string_view hits) {
  return RE2::FullMatch(re2::StringPiece(hits.data(), hits.size()), hitCountPattern());
}

bool GoTestName(std::string_view name) { return gocmd::TestFunc(name); }

// Works on a trimmed copy, so the limits apply to the trimmed texts and blanks alone count as no
// condition, hit count or message.
Result<proto::DebugBreakpoint> Checked(const proto::DebugBreakpoint& bp) {
  if (bp.Line <= 0) return Fail(api::Errorf(api::CodeInvalid, "a line is counted from 1"));
  proto::DebugBreakpoint c{bp.Line, trimmed(bp.Condition), trimmed(bp.Hits), trimmed(bp.Log)};
  if (!c.Condition.empty())
    if (auto s = Watchable(c.Condition); !s) return Fail(s.error());
  if (!c.Hits.empty() && !HitCount(c.Hits))
    return Fail(api::Errorf(api::CodeInvalid,
                            "a hit count is a number, or one after ==, !=, >, >=, <, <= or %%, such as >= 5"));
  if (c.Log.size() > MaxLogBytes)
    return Fail(api::Errorf(api::CodeTooLarge, "a log message is at most %d bytes", MaxLogBytes));
  auto parts = LogParts(c.Log);
  if (!parts) return Fail(parts.error());
  // Trimmed for the check only; the kept message retains its blanks inside the braces. An empty
  // pair of braces fails here, because Watchable refuses an empty expression.
  for (const auto& p : *parts)
    if (auto s = Watchable(base::TrimSpace(p)); !s) return Fail(s.error());
  return c;
}

}  // namespace qm::debug
