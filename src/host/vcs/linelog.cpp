/*
 * Finds the commits that changed a range of lines, given by their numbers in the working tree.
 * LineLog diffs the file with HEAD, committedLines moves the range to HEAD's numbering, and git's
 * line log then runs from HEAD on the moved range. splitSubject parts each commit's subject from
 * the diff printed after it. Uncommitted lines are only counted, and a range made up of nothing
 * else gets an answer without commits, not an error.
 */
#include "host/vcs/linelog.hpp"

#include "host/api/errors.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/blame.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/status.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"
#include "re2/re2.h"

namespace qm::vcs {

namespace {

// Cuts a field that holds the subject, a line end and the diff.
void splitSubject(LineChange& c) {
  // "Fix\n\ndiff --git ..." becomes the subject "Fix" and a diff that starts at "diff --git".
  // Without a line end the whole text is the subject.
  std::string& s = c.Subject;
  size_t lf = s.find('\n');
  if (lf == std::string::npos) return;
  std::string rest = s.substr(lf + 1);
  s.resize(lf);
  if (!s.empty() && s.back() == '\r') s.pop_back();
  size_t from = rest.find_first_not_of('\n');
  c.Diff = from == std::string::npos ? std::string() : rest.substr(from);
}

}  // namespace

carried committedLines(std::string_view diff, int64_t start, int64_t end) {
  carried r;
  int64_t next = start, oldLine = 0, newLine = 0, offset = 0;
  bool inHunk = false;
  auto count = [&](int64_t n, int64_t o, bool committed) {
    if (n < start || n > end) return;
    if (committed) {
      if (r.first == 0) r.first = o;
      r.last = o;
    } else {
      ++r.uncommitted;
    }
  };
  auto catchUp = [&](int64_t n) {
    for (; next < n && next <= end; ++next) count(next, next + offset, true);
  };
  static const RE2 hunk(R"(^@@ -(\d+)(,\d+)? \+(\d+)(,\d+)? @@)");
  for (std::string_view line : gitx::Split(diff, '\n')) {
    if (line.starts_with("@@")) {
      int64_t o = 0, n = 0;
      std::string oc, nc;
      if (!RE2::PartialMatch(line, hunk, &o, &oc, &n, &nc)) continue;
      // With a count of 0 git names the line before the gap: after "-5,0" the next old line is 6.
      oldLine = o + (oc == ",0" ? 1 : 0);
      newLine = n + (nc == ",0" ? 1 : 0);
      // offset still comes from the hunk before, which is right for the unchanged lines between
      // the two.
      catchUp(newLine);
      inHunk = true;
      continue;
    }
    // Outside a hunk, "---" and "+++" would pass for changed lines.
    if (!inHunk || line.empty()) continue;
    switch (line[0]) {
      case ' ':
        if (newLine >= next) {
          count(newLine, oldLine, true);
          next = newLine + 1;
        }
        ++oldLine;
        ++newLine;
        break;
      case '+':
        if (newLine >= next) {
          count(newLine, 0, false);
          next = newLine + 1;
        }
        ++newLine;
        break;
      case '-':
        ++oldLine;
        break;
      default:
        continue;
    }
    offset = oldLine - newLine;
  }
  for (; next <= end; ++next) count(next, next + offset, true);
  return r;
}

Result<LineLogResult> LineLog(const Ctx& ctx, const std::string& folder, const LineLogParams& p) {
  if (p.Start < 1 || p.End < p.Start)
    return Fail(api::CodedErr(api::CodeInvalid, "pick the lines from line 1 on"));
  auto tracked = readsVersions(ctx, folder, p.Path, "follow");
  if (!tracked) return Fail(tracked.error());
  LineLogResult r;
  if (!*tracked) return r;

  auto diff = diffText(ctx, folder, p.Path, diffKind::head);
  if (!diff) {
    if (diff.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge,
                                "the uncommitted changes to this file are too large to place these lines"));
    return Fail(diff.error());
  }
  carried lines = committedLines(*diff, p.Start, p.End);
  r.Start = lines.first;
  r.End = lines.first == 0 ? 0 : lines.last;
  r.Uncommitted = lines.uncommitted;
  // HEAD knows a file whose rename is not committed only by its old name, so the log must ask for
  // that one.
  if (auto status = Status(ctx, p.ProjectID, folder))
    for (const auto& c : status->Changes)
      if (c.Path == p.Path && !c.From.empty()) r.RenamedFrom = c.From;

  if (lines.first == 0) return r;
  auto head = resolveCommit(ctx, folder, "HEAD");
  if (!head) return r;

  auto limit = historyTimeout();
  auto [runCtx, stop] = base::WithTimeout(ctx, limit);
  commitLayout layout = newCommitLayout();
  Args a = logArgs();
  a.insert(a.end(), {layout.format(false), "--no-ext-diff", "--no-textconv", "-n",
                     std::to_string(MaxLineCommits + 1), "-L",
                     std::to_string(lines.first) + "," + std::to_string(lines.last) + ":" +
                         (r.RenamedFrom.empty() ? p.Path : r.RenamedFrom),
                     *head, "--"});
  auto out = gitx::ReadOnlyCapped(runCtx, folder, LineLogCap, a);
  // Read before stop() touches runCtx: runCtx done while ctx is not means the time limit ran out,
  // not that the caller gave up.
  bool late = runCtx.Done() && !ctx.Done();
  stop();
  if (!out) {
    if (out.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge, "the history of these lines is too large; pick fewer lines"));
    if (late) return Fail(tookTooLong("following these lines", limit));
    return Fail(gitFailed(out.error()));
  }
  auto commits = layout.parse(*out, false).commits;
  // The log was asked for one commit more than is returned, so a surplus proves that there are
  // older ones.
  if (commits.size() > MaxLineCommits) {
    commits.resize(MaxLineCommits);
    r.Truncated = true;
  }
  r.Commits.reserve(commits.size());
  for (auto& c : commits) {
    LineChange ch;
    static_cast<CommitInfo&>(ch) = std::move(c);
    splitSubject(ch);
    r.Commits.push_back(std::move(ch));
  }
  return r;
}

}  // namespace qm::vcs
