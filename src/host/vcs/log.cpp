/*
 * Answers one page of a checkout's commit log by running git and parsing what it prints. Log
 * checks the request and settles the commit to start from; page then builds the arguments, runs
 * git under a size cap and cuts the answer to the page size. The cursor links the pages: it holds
 * a commit and the number of commits to skip, so later pages count from the same commit. The path
 * tests and the commit layout do not depend on Log and can be used without it.
 */
#include "host/vcs/log.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/state.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/commits.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/text.hpp"
#include "lib/id/id.hpp"

namespace qm::vcs {

namespace {

// At most n pieces between occurrences of sep (the text before the first
// included), the last holding the rest.
std::vector<std::string_view> splitN(std::string_view s, std::string_view sep, size_t n = SIZE_MAX) {
  // With n = 2, "a,b,c" cut at "," gives "a" and "b,c". The pieces are views into s, and an empty
  // s gives one empty piece. sep must not be empty, since it would match at 0 without moving on.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

std::string_view withoutLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal number of digits only, within [0, max].
bool decimalUpTo(std::string_view s, int64_t max, int64_t& out) {
  // 19 digits can still pass the int64_t range, which from_chars reports. A value above max has
  // already been written to out, so out counts only when the answer is true.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

}  // namespace

commitLayout newCommitLayout() {
  // Both separators share one nonce and differ in the control byte around it. Output reads back
  // only with the layout that formatted it.
  std::string nonce = id::New(12);
  return {"\x1e" + nonce + "\x1e", "\x1f" + nonce + "\x1f"};
}

std::string commitLayout::format(bool message) const {
  std::string f = "--format=" + record + "%H" + field + "%P" + field + "%an" + field + "%ae" + field + "%aI" + field +
                  "%s";
  if (message) f += field + "%B";
  return f;
}

commitLayout::parsed commitLayout::parse(std::string_view output, bool message) const {
  const size_t want = message ? 7 : 6;
  parsed out;
  for (std::string_view piece : splitN(output, record)) {
    auto parts = splitN(piece, field, want);
    // Text ahead of the first record separator forms a piece of its own, even when empty, and is
    // dropped here for its missing fields.
    if (parts.size() != want) continue;
    CommitInfo c;
    c.ID = std::string(base::TrimSpace(parts[0]));
    for (auto p : gitx::Fields(parts[1])) c.Parents.emplace_back(p);
    c.Author = std::string(parts[2]);
    c.Email = std::string(parts[3]);
    c.Date = std::string(parts[4]);
    // git's line feed after a commit ends up in the last field, which is the subject when no
    // message was asked for.
    c.Subject = std::string(withoutLineEnds(parts[5]));
    out.commits.push_back(std::move(c));
    if (message) out.messages.emplace_back(withoutLineEnds(parts[6]));
  }
  return out;
}

Result<cursor> parseCursor(std::string_view text) {
  size_t colon = text.find(':');
  cursor c;
  // Only the first colon splits, so "abcd:1:2" fails because its second colon is no digit.
  if (colon != std::string_view::npos && commitID(text.substr(0, colon)) &&
      decimalUpTo(text.substr(colon + 1), MaxSkip, c.skip)) {
    c.commit = std::string(text.substr(0, colon));
    return c;
  }
  return Fail(api::CodedErr(api::CodeInvalid, "not a log cursor: " + std::string(text)));
}

Result<Args> logFilters(const std::string& author, const std::string& text) {
  Args out;
  for (auto [value, flag] : {std::pair{&author, "--author="}, std::pair{&text, "--grep="}}) {
    if (value->empty()) continue;
    // The length 3 is needed because the set itself begins with a NUL, which would end a plain
    // literal at once.
    if (value->size() > MaxFilter || value->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return Fail(api::CodedErr(api::CodeInvalid,
                                "a log filter is one line of at most " + std::to_string(MaxFilter) + " bytes"));
    out.push_back(flag + *value);
  }
  // Without fixed strings "a.b" would be a pattern and also match "axb".
  if (!out.empty()) {
    out.emplace_back("--fixed-strings");
    out.emplace_back("--regexp-ignore-case");
  }
  return out;
}

qm::Status notStateFile(const std::string& folder, const std::string& path) {
  if (files::LinksToState(base::Join({folder, path})))
    return Fail(api::CodedErr(api::CodeForbidden, path + " is one of Quillmere's own files, so it cannot be shown here"));
  return {};
}

qm::Status visible(const std::string& folder, const std::string& path) {
  files::shield sh(folder);
  return visibleThrough(sh, folder, path);
}

qm::Status visibleThrough(files::shield& shield, const std::string& folder, const std::string& path) {
  if (auto r = checkPath(path); !r) return r;
  // The shield judges by path, so a hard link elsewhere to a state file gets past it; notStateFile
  // catches that one afterwards.
  if (shield.hides(path))
    return Fail(api::CodedErr(api::CodeNotFound, "not a path inside the checkout: " + path));
  return notStateFile(folder, path);
}

namespace {

// Whether git finds the folder's repository in the folder itself, so that the
// folder is the top of its working tree: git looks for ".git" there first (a
// folder holding HEAD, or the file of a linked worktree). Anything else is
// asked of git.
bool atTop(const std::string& folder) {
  struct stat st;
  std::string dot = base::Join({folder, ".git"});
  // lstat does not follow links, so a .git that is a symbolic link counts as neither file nor
  // folder and the answer is false.
  if (::lstat(dot.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  return S_ISDIR(st.st_mode) && ::lstat(base::Join({dot, "HEAD"}).c_str(), &st) == 0;
}

// The page that git's log gives from the commit (a name HEAD included);
// first: the page starts at git's first commit, which becomes the cursor's.
Result<LogResult> page(const Ctx& ctx, const std::string& folder, const LogParams& p, int64_t size, const Args& filters,
                       const std::string& prefix, cursor from, bool first) {
  commitLayout layout = newCommitLayout();
  Args a = logArgs();
  a.push_back(layout.format(false));
  a.push_back("--skip=" + std::to_string(from.skip));
  a.push_back("-n");
  a.push_back(std::to_string(size + 1));
  a.insert(a.end(), filters.begin(), filters.end());
  if (!p.Path.empty()) {
    // git follows renames for a single file only. A deleted file is not a folder now, so it is
    // followed too.
    if (!files::Folder(folder, p.Path)) a.push_back("--follow");
    a.push_back(from.commit);
    a.push_back("--");
    // Keeps characters such as * in a file name from being read as a pattern.
    a.push_back(":(literal)" + p.Path);
  } else {
    a.push_back(from.commit);
    a.push_back("--");
    if (!prefix.empty()) a.push_back(".");
  }
  auto out = gitx::ReadOnlyCapped(ctx, folder, LogCap, a);
  if (!out) {
    if (out.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge, "this page of the log is too large; ask for fewer commits"));
    return Fail(gitFailed(out.error()));
  }
  LogResult r;
  r.Commits = layout.parse(*out, false).commits;
  // Fixes the cursor to a commit id, as HEAD may name another commit by the next page. This needs
  // a log without path or filters, where the first commit listed is the one at HEAD.
  if (first && !r.Commits.empty()) from.commit = r.Commits.front().ID;
  // For a size of 3 git was asked for 4; a fourth commit is cut off and Next gets skip 3, then 6
  // on the following page.
  if (int64_t(r.Commits.size()) > size) {
    r.Commits.resize(size_t(size));
    r.Next = from.commit + ":" + std::to_string(from.skip + size);
  }
  return r;
}

}  // namespace

Result<LogResult> Log(const Ctx& ctx, const std::string& folder, const LogParams& p) {
  int64_t size = p.Limit == 0 ? DefaultPage : p.Limit;
  if (size < 0 || size > MaxPage)
    return Fail(api::CodedErr(api::CodeInvalid, "a log page holds 1 to " + std::to_string(MaxPage) + " commits"));
  if (!p.Path.empty())
    if (auto r = visible(folder, p.Path); !r) return Fail(r.error());
  auto filters = logFilters(p.Author, p.Text);
  if (!filters) return Fail(filters.error());
  if (!p.Ref.empty())
    if (auto r = checkRev(p.Ref); !r) return Fail(r.error());
  std::string prefix;
  bool asked = false;
  auto ask = [&]() -> qm::Status {
    auto where = repoAsking(ctx, folder, {});
    if (!where) return Fail(where.error());
    prefix = where->prefix;
    asked = true;
    return {};
  };
  // At the top of a working tree the log needs no question first, and the
  // whole history's first commit is the one HEAD names: one git run a page.
  // A failure there is asked again the long way, for its proper answer.
  const bool top = atTop(folder);
  if (!top)
    if (auto r = ask(); !r) return Fail(r.error());
  cursor from;
  if (!p.Cursor.empty()) {
    auto c = parseCursor(p.Cursor);
    if (!c) return Fail(c.error());
    from = std::move(*c);
  }

  bool failed = false;
  // A cursor already names its commit. With a filter or path the first commit listed may be older
  // than HEAD's, so it could not serve as the cursor's commit.
  if (top && (!p.Cursor.empty() || (p.Ref.empty() && p.Path.empty() && filters->empty()))) {
    bool first = p.Cursor.empty();
    if (first) from.commit = "HEAD";
    auto r = page(ctx, folder, p, size, *filters, "", from, first);
    const base::CodedError* coded = r ? nullptr : api::AsCoded(r.error());
    // A cancelled call or a page over the cap would end the same way again, so neither is retried.
    if (r || ctx.Err() || (coded && coded->code == api::CodeTooLarge)) return r;
    if (first) from.commit.clear();
    failed = true;
  }

  if (failed)
    if (auto r = ask(); !r) return Fail(r.error());
  if (p.Cursor.empty()) {
    auto start = resolveCommit(ctx, folder, p.Ref.empty() ? std::string("HEAD") : p.Ref);
    if (!start) {
      // Asks about the repository before an unresolved HEAD is taken for an empty history, so that
      // a folder outside any repository gets its own error.
      if (!asked)
        if (auto r = ask(); !r) return Fail(r.error());
      if (!p.Ref.empty()) return Fail(start.error());
      return LogResult{};  // nothing committed yet
    }
    from.commit = std::move(*start);
  }
  return page(ctx, folder, p, size, *filters, prefix, from, false);
}

}  // namespace qm::vcs
