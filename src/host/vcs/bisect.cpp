/*
 * Drives git's own bisect commands and reads the outcome back from what git leaves in the
 * repository, so nothing is remembered between calls. Starting and marking follow one path: check
 * the arguments and the operation under way, make sure no hook would run, let git write, then read
 * the whole state anew with BisectStateOf. That read takes BISECT_START as the sign of a bisect,
 * BISECT_TERMS for its words, and the refs under refs/bisect/ for the marked commits.
 * bisectStartPoint is separate: it turns BISECT_START into a branch or commit to go back to.
 */
#include "host/vcs/bisect.hpp"

#include <unistd.h>

#include <algorithm>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refname.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

constexpr size_t BisectFileCap = 512;
constexpr int64_t BisectRefsCap = 8 * 1048576;
// With 40-digit ids a line of rev-list output takes 41 bytes, so 4 MiB holds about 102,300
// candidates. A longer list fails the state read, as a cut one would give a wrong count.
constexpr int64_t CandidatesCap = 4 * 1048576;

// 1 to 255 bytes, no control character.
bool plainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  // Without the cast, bytes of UTF-8 letters would be negative where char is signed, and so count
  // as below 32.
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

// Splits at runs of white space, line ends included: "bad\ngood\n" gives bad and good, and blank
// text gives nothing.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // White space at the end of the text leaves i and j both at its end; that must not add an
    // empty word.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// The pair holds the word for bad first, in the file's order. Fewer than two words, or plain bad
// and good, count as the usual terms.
Result<std::optional<std::pair<std::string, std::string>>> bisectTerms(const Ctx& ctx, const std::string& folder) {
  using terms = std::optional<std::pair<std::string, std::string>>;
  auto text = readGitFile(ctx, folder, "BISECT_TERMS", BisectFileCap);
  if (!text) return terms{};
  auto w = words(*text);
  if (w.size() < 2 || (w[0] == "bad" && w[1] == "good")) return terms{};
  // Each word becomes part of a ref name in BisectStateOf, so it has to pass as one under
  // refs/bisect/.
  for (int i = 0; i < 2; ++i)
    if (auto r = checkRefName(ctx, folder, "refs/bisect/", w[i], "the bisect's terms are not ones git takes"); !r)
      return Fail(r.error());
  return terms{std::pair{w[0], w[1]}};
}

qm::Status bisectRunsNoHook(const Ctx& ctx, const std::string& folder) {
  // The common directory and not the worktree's own, because linked worktrees share one hooks
  // folder. Git may answer with a path relative to folder, such as ".git", which is why it is
  // joined below.
  auto common = line(ctx, folder, {"rev-parse", "--git-common-dir"});
  if (!common) return Fail(common.error());
  std::string dir = base::IsAbs(*common) ? *common : base::Join({folder, *common});
  // The test git makes before it runs a hook.
  if (::access(base::Join({dir, "hooks", "reference-transaction"}).c_str(), X_OK) == 0)
    return Fail(api::CodedErr(api::CodeConflict,
                              "git's bisect would run this repository's reference-transaction hook, and Quillmere "
                              "runs no repository hooks for a bisect; use a terminal for this bisect"));
  return {};
}

Result<BisectState> BisectStateOf(const Ctx& ctx, const std::string& folder) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  BisectState st;
  if (!gitPathExists(ctx, folder, "BISECT_START")) return st;
  st.Active = true;
  // A HEAD that does not resolve leaves Current empty and does not fail the read.
  if (auto head = resolveCommit(ctx, folder, "HEAD")) st.Current = *head;
  auto terms = bisectTerms(ctx, folder);
  if (!terms) return Fail(terms.error());
  // Git keeps one ref for the bad commit but one for each good commit, with the id after the dash.
  // With the terms broken and fine these become refs/bisect/broken and refs/bisect/fine-.
  std::string badRef = "refs/bisect/bad", goodPrefix = "refs/bisect/good-";
  if (*terms) {
    st.Terms = {(*terms)->first, (*terms)->second};
    badRef = "refs/bisect/" + (*terms)->first;
    goodPrefix = "refs/bisect/" + (*terms)->second + "-";
  }
  auto refs = gitx::ReadOnlyCapped(ctx, folder, BisectRefsCap,
                                   {"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/bisect/"});
  if (!refs) return Fail(gitFailed(refs.error()));
  static const re2::RE2 id("^[0-9a-f]{4,64}$");
  for (const std::string& l : outputLines(base::TrimSpace(*refs))) {
    size_t nul = l.find('\0');
    if (nul == std::string::npos) continue;
    std::string ref = l.substr(0, nul), obj = l.substr(nul + 1);
    if (!re2::RE2::FullMatch(obj, id)) continue;
    if (ref == badRef)
      st.Bad = obj;
    else if (ref.starts_with(goodPrefix))
      st.Good.push_back(obj);
    else if (ref.starts_with("refs/bisect/skip-"))
      st.Skipped.push_back(obj);
  }
  // Only with both ends known is there a range to count.
  if (!st.Bad.empty() && !st.Good.empty()) {
    // Lists what the bad commit reaches and no good one does, the bad commit included: eight
    // commits in a row after the good one give 8.
    Args a{"rev-list", st.Bad};
    for (const auto& g : st.Good) a.push_back("^" + g);
    a.push_back("--");
    auto out = gitx::ReadOnlyCapped(ctx, folder, CandidatesCap, a);
    if (!out) return Fail(gitFailed(out.error()));
    auto candidates = words(*out);
    st.Remaining = std::count_if(candidates.begin(), candidates.end(), [&](const std::string& c) {
      return std::find(st.Skipped.begin(), st.Skipped.end(), c) == st.Skipped.end();
    });
    // The range holds the bad commit itself, so a single candidate is that commit. Skipped commits
    // still count here: with two candidates and one skipped, Remaining is 1 but FirstBad stays
    // empty, since the skipped one may be the culprit.
    if (candidates.size() == 1) st.FirstBad = st.Bad;
  }
  return st;
}

Result<BisectState> BisectStart(const Ctx& ctx, const std::string& folder, const std::string& bad,
                                const std::string& good) {
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  std::string ids[2];
  const std::string* names[2] = {&bad, &good};
  std::string headName = "HEAD";
  // Only bad has a default; an empty good is refused by plainName below.
  if (bad.empty()) names[0] = &headName;
  for (int i = 0; i < 2; ++i) {
    if (!plainName(*names[i])) return Fail(api::CodedErr(api::CodeInvalid, "not a branch, tag or commit"));
    auto id = resolveCommit(ctx, folder, *names[i]);
    if (!id) return Fail(id.error());
    ids[i] = std::move(*id);
  }
  // Compared as ids, so a branch and the id of its tip count as the same. The ancestor test would
  // not catch this, since git counts a commit as its own ancestor.
  if (ids[0] == ids[1]) return Fail(api::CodedErr(api::CodeInvalid, "the good and the bad commit are the same"));
  if (!gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", ids[1], ids[0]}))
    return Fail(api::CodedErr(api::CodeInvalid, "the good commit has to come before the bad one"));
  if (auto r = bisectRunsNoHook(ctx, folder); !r) return Fail(r.error());
  // Git gets the resolved ids and not the caller's text, so a name that starts with a dash cannot
  // act as an option.
  if (auto r = gitx::WriteIndex(folder, "", {"bisect", "start", ids[0], ids[1], "--"}); !r)
    return Fail(gitFailed(r.error()));
  return BisectStateOf(ctx, folder);
}

Result<BisectState> BisectMarkCurrent(const Ctx& ctx, const std::string& folder, const std::string& mark) {
  // The mark becomes git's subcommand, so this list also keeps out others such as reset.
  if (mark != "good" && mark != "bad" && mark != "skip")
    return Fail(api::CodedErr(api::CodeInvalid, "a commit is marked good, bad or skip"));
  auto op = underWay(ctx, folder, "mark");
  if (!op) return Fail(op.error());
  if (*op != "bisect") return Fail(api::CodedErr(api::CodeConflict, "no bisect is under way"));
  auto st = BisectStateOf(ctx, folder);
  if (!st) return Fail(st.error());
  if (!st->Terms.empty())
    return Fail(api::CodedErr(api::CodeConflict,
                              "this bisect uses its own words for good and bad; mark it in a terminal"));
  if (!st->FirstBad.empty())
    return Fail(api::CodedErr(api::CodeConflict, "the bisect has found the first bad commit; end it"));
  if (auto r = bisectRunsNoHook(ctx, folder); !r) return Fail(r.error());
  if (auto r = gitx::WriteIndex(folder, "", {"bisect", mark}); !r) return Fail(gitFailed(r.error()));
  return BisectStateOf(ctx, folder);
}

Result<std::string> bisectStartPoint(const Ctx& ctx, const std::string& folder) {
  auto text = readGitFile(ctx, folder, "BISECT_START", BisectFileCap);
  if (text) {
    std::string name(base::TrimSpace(*text));
    // A branch is tried first and returned by name, so that going back can end on the branch and
    // not on a detached HEAD.
    if (checkRefName(ctx, folder, "refs/heads/", name, "") &&
        gitx::ReadOnly(ctx, folder, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + name}))
      return name;
    // A bisect begun on a detached HEAD has a commit id recorded here.
    if (plainName(name))
      if (auto id = resolveCommit(ctx, folder, name); id && fullID(*id)) return std::move(*id);
  }
  return Fail(api::CodedErr(api::CodeConflict,
                            "the bisect's start point is not a branch or commit; end it in a terminal"));
}

}  // namespace qm::vcs
