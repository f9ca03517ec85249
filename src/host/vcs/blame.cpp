/*
 * Annotates a file by running git blame and folding its porcelain output into ranges of lines,
 * each pointing by index into a list of commits. Blame first passes readsVersions, which turns
 * away untracked files with an empty result and unfit ones with an error, then runs git under a
 * time-out and an output cap, and hands the text to parseBlame. The parser is a single pass that
 * carries the current commit id and line number from a header to the file line after it. The
 * time-out is the one state calls share.
 */
#include "host/vcs/blame.hpp"

#include <atomic>
#include <charconv>
#include <unordered_map>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/log.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// Atomic because it can be set while blames run on other threads.
std::atomic<int64_t> timeoutNanos{std::chrono::nanoseconds(HistoryTimeout).count()};

// Git blames lines that are not committed yet on an id of zeros, as long as the repository's hash:
// 40 digits for SHA-1, 64 for SHA-256.
constexpr std::string_view Uncommitted40 = "0000000000000000000000000000000000000000";
constexpr std::string_view Uncommitted64 = "0000000000000000000000000000000000000000000000000000000000000000";

// The whole text has to be a number. from_chars takes a minus but no plus, hence the skip. On
// false, out may still have changed: "12x" leaves 12 in it.
bool signedDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && b != end;
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::chrono::nanoseconds historyTimeout() { return std::chrono::nanoseconds(timeoutNanos.load()); }
void setHistoryTimeout(std::chrono::nanoseconds d) { timeoutNanos.store(d.count()); }

Error tookTooLong(std::string_view what, std::chrono::nanoseconds timeout) {
  return api::CodedErr(api::CodeTooLarge, std::string(what) + " took longer than " + base::DurationString(timeout));
}

Result<bool> readsVersions(const Ctx& ctx, const std::string& folder, const std::string& path,
                           std::string_view verb) {
  if (auto r = visible(folder, path); !r) return Fail(r.error());
  if (auto r = repoAsking(ctx, folder, {}); !r) return Fail(r.error());
  // The literal prefix keeps a path with * or [ in it from matching other files as a pattern.
  auto listed = gitx::ReadOnly(ctx, folder, {"ls-files", "-z", "--", ":(literal)" + path});
  if (!listed) return Fail(gitFailed(listed.error()));
  // Answered before the size check, so an untracked file is not refused for being large.
  if (listed->empty()) return false;
  auto size = files::Size(folder, path);
  if (!size) return Fail(size.error());
  // A file of exactly 5242880 bytes is already refused.
  if (*size >= HistoryFileCap)
    return Fail(api::CodedErr(api::CodeTooLarge, "this file is too large to " + std::string(verb)));
  if (auto r = gitx::unsafeConfig(ctx, folder, gitx::ReadPattern); !r) return Fail(gitFailed(r.error()));
  return true;
}

Result<BlameResult> Blame(const Ctx& ctx, const std::string& folder, const std::string& path) {
  auto tracked = readsVersions(ctx, folder, path, "annotate");
  if (!tracked) return Fail(tracked.error());
  if (!*tracked) return BlameResult{};
  auto limit = historyTimeout();
  auto [runCtx, stop] = base::WithTimeout(ctx, limit);
  auto out = gitx::ReadOnlyCapped(
      runCtx, folder, BlameCap,
      {"--no-optional-locks", "blame", "--porcelain", "--no-textconv", "--no-ignore-revs-file", "--", path});
  // Read before stop(), which may itself end runCtx. The second half tells this time-out from a
  // caller who gave up; that case is reported as git's own failure.
  bool late = runCtx.Done() && !ctx.Done();
  stop();
  if (!out) {
    if (out.error() == gitx::errOverLimit())
      return Fail(api::CodedErr(api::CodeTooLarge, "this file is too large to annotate"));
    if (late) return Fail(tookTooLong("annotating this file", limit));
    return Fail(gitFailed(out.error()));
  }
  return parseBlame(*out);
}

BlameResult parseBlame(std::string_view output) {
  BlameResult r;
  // Entered ahead of the loop with -1, these ids never look new, so they add no commit and the
  // details git prints for them are passed over.
  std::unordered_map<std::string, int64_t> index{{std::string(Uncommitted40), -1},
                                                 {std::string(Uncommitted64), -1}};
  std::string current;
  int64_t finalLine = 0;
  // Points into r.Commits. It stays valid because the one push_back, which may move the elements,
  // is followed at once by setting it again.
  CommitInfo* describing = nullptr;
  std::string time, zone;

  auto addLine = [&] {
    auto it = index.find(current);
    if (it == index.end()) return;  // a file line before any header
    int64_t i = it->second;
    if (!r.Ranges.empty()) {
      BlameRange& last = r.Ranges.back();
      if (last.Commit == i && last.Line + last.Count == finalLine) {
        ++last.Count;
        return;
      }
    }
    // Checked after the merge above, so the last range allowed can still grow; only a new one past
    // the limit truncates.
    if (r.Ranges.size() >= MaxBlameRanges) {
      r.Truncated = true;
      return;
    }
    r.Ranges.push_back({finalLine, 1, i});
  };

  for (std::string_view line : gitx::Split(output, '\n')) {
    if (r.Truncated) break;
    // A tab marks the file's own text. Testing it first keeps file content that looks like a
    // header from being read as one.
    if (!line.empty() && line[0] == '\t') {
      // The time and zone come on separate lines, so the date is made once the commit's details
      // are over.
      if (describing) {
        describing->Date = blameDate(time, zone);
        describing = nullptr;
      }
      addLine();
      continue;
    }
    size_t sp = line.find(' ');
    std::string_view head = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    if (fullID(head)) {
      current = std::string(head);
      auto words = gitx::Fields(rest);
      int64_t n = 0;
      // In "<id> 1 3 2" the second number, 3, is the line in the file as it stands. One that does
      // not read leaves finalLine as it was.
      if (words.size() >= 2 && digits(words[1]) && signedDecimal(words[1], n)) finalLine = n;
      // Git prints a commit's details only at its first header; later ones just refer back to it.
      if (!index.contains(current)) {
        index.emplace(current, int64_t(r.Commits.size()));
        CommitInfo c;
        c.ID = current;
        r.Commits.push_back(std::move(c));
        describing = &r.Commits.back();
        time.clear();
        zone.clear();
      }
      continue;
    }
    if (!describing) continue;
    if (head == "author") describing->Author = std::string(rest);
    else if (head == "author-mail") {
      // Strips every bracket at both ends: "<<ann@x>>" becomes "ann@x", and "<>" an empty address.
      size_t a = rest.find_first_not_of("<>"), b = rest.find_last_not_of("<>");
      describing->Email = a == std::string_view::npos ? std::string() : std::string(rest.substr(a, b - a + 1));
    } else if (head == "author-time") time = std::string(rest);
    else if (head == "author-tz") zone = std::string(rest);
    else if (head == "summary") describing->Subject = std::string(rest);
  }
  return r;
}

std::string blameDate(std::string_view time, std::string_view zone) {
  int64_t secs = 0;
  if (!signedDecimal(time, secs)) return {};
  int offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1))) {
    // "-0930" gives (9 * 60 + 30) * 60 = 34200 seconds, negated. Minutes of 60 or more leave the
    // offset at zero.
    int hh = (zone[1] - '0') * 10 + (zone[2] - '0'), mm = (zone[3] - '0') * 10 + (zone[4] - '0');
    if (mm < 60) offset = (hh * 60 + mm) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  return base::FormatRFC3339At(secs, offset);
}

}  // namespace qm::vcs
