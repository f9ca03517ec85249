/*
 * Forecasts run git inside the scratch store's environment and turn its raw output into trees,
 * commits and file contents. MergeTree sorts git's exit statuses into clean, conflicting and
 * failed; MergedCommit builds on it, cutting the tree id from a clean result and handing it to
 * commit-tree. ScratchBlobs stands apart and asks cat-file twice, first for types and sizes, then
 * for the contents of the files that fit.
 */
#include "lib/gitx/forecast.hpp"

#include <charconv>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/snapshot.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// from_chars accepts a leading minus and stops at the first foreign character, so "-1" and "12x"
// need the checks after it. n may have been changed even when the answer is false.
bool wholeNumber(std::string_view s, int64_t& n) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && n >= 0;
}

// Headers and line feeds that cat-file adds to each object, at most.
constexpr int64_t BatchHeader = 160;

}  // namespace

bool startsWithTreeID(std::string_view text) {
  size_t nul = text.find('\0');
  // The lengths of a SHA-1 and a SHA-256 id in hexadecimal. A text without a NUL gives npos and
  // fails here too.
  if (nul != 40 && nul != 64) return false;
  for (size_t i = 0; i < nul; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<mergeTreeResult> MergeTree(const Ctx& ctx, const std::string& folder, const ScratchRef& store,
                                  const std::string& a, const std::string& b) {
  if (!usable(store)) return Fail(ErrNoScratch());
  byteBuffer out;
  // EndOfOptions stands before a and b, so that a name such as "--help" is read as a revision.
  auto r = runToEnv(ctx, tuning().readTimeout, folder, store->env(), nullptr, out,
                    {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", EndOfOptions, a, b});
  if (!r.err) return mergeTreeResult{std::move(out.buf), false};
  // Status 1 means conflicts, but git can also end so on a failure; only a tree id in front of the
  // output tells the two apart.
  if (exitCode(r.err) == 1) {
    if (startsWithTreeID(out.buf)) return mergeTreeResult{std::move(out.buf), true};
    return Fail(base::Errorf("git merge-tree exited 1 without a merged tree: %w", r.err));
  }
  return Fail(r.err);
}

Result<mergedCommit> MergedCommit(const Ctx& ctx, const std::string& folder, const ScratchRef& store,
                                  const std::string& a, const std::string& b) {
  auto m = MergeTree(ctx, folder, store, a, b);
  if (!m) return Fail(m.error());
  if (m->conflicts) return mergedCommit{};
  std::string tree = m->output.substr(0, m->output.find('\0'));
  // The cut removed the NUL that startsWithTreeID needs, so one is put back for the check. Output
  // without a NUL is taken whole by the cut and must pass the same test before it reaches
  // commit-tree.
  if (!startsWithTreeID(tree + '\0')) return Fail(base::Errorf("git merge-tree gave no tree: %q", m->output));
  auto id = runEnvOut(ctx, folder, store->env(), {"commit-tree", tree, "-p", a, "-p", b, "-m", "merge forecast"});
  if (!id) return Fail(id.error());
  return mergedCommit{std::move(*id), true};
}

Result<std::map<std::string, std::string>> ScratchBlobs(const Ctx& ctx, const std::string& folder,
                                                        const ScratchRef& store, const std::string& tree, int64_t cap,
                                                        const std::vector<std::string>& paths) {
  if (!usable(store)) return Fail(ErrNoScratch());
  std::map<std::string, std::string> got;
  std::vector<std::string> asked;
  // cat-file reads one query per line: a line feed in a path would make two queries and shift the
  // later answers against asked.
  for (const auto& p : paths)
    if (p.find_first_of("\r\n") == std::string::npos) asked.push_back(p);
  if (asked.empty()) return got;

  std::string query;
  for (const auto& p : asked) query += tree + ":" + p + "\n";
  byteBuffer checked;
  textInput checkIn(query);
  auto r = runToEnv(ctx, tuning().readTimeout, folder, store->env(), &checkIn, checked, {"cat-file", "--batch-check"});
  if (r.err) return Fail(r.err);

  std::string_view answers = checked.buf;
  if (answers.ends_with('\n')) answers.remove_suffix(1);
  auto lines = Split(answers, '\n');
  std::vector<std::string> wanted;
  int64_t expected = 0;
  // Answers come in the order of the queries, so line j belongs to asked[j]. A missing path is
  // answered with a line ending in "missing", which is no number.
  for (size_t j = 0; j < asked.size() && j < lines.size(); ++j) {
    auto f = Fields(lines[j]);
    int64_t size = 0;
    if (f.size() == 3 && f[1] == "blob" && wholeNumber(f[2], size) && size <= cap) {
      wanted.push_back(asked[j]);
      // An upper bound for this file's share of the second output. With a 40-digit tree, the path
      // "five" and 5 bytes it is 5 + 160 + 44 = 209.
      expected += size + BatchHeader + int64_t(tree.size() + asked[j].size());
    }
  }
  if (wanted.empty()) return got;

  std::string fetch;
  for (const auto& p : wanted) fetch += tree + ":" + p + "\n";
  cappedBuffer blobs(expected);
  textInput fetchIn(fetch);
  r = runToEnv(ctx, tuning().readTimeout, folder, store->env(), &fetchIn, blobs, {"cat-file", "--batch"});
  // When the buffer ran over, the error is passed by and the files that arrived whole are still
  // returned.
  if (r.err && !blobs.over) return Fail(r.err);

  std::string_view rest = blobs.buf;
  for (const auto& p : wanted) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    auto f = Fields(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (f.size() != 3 || f[1] != "blob") continue;
    int64_t size = 0;
    // With fewer bytes left than announced the content was cut off, and no later header can be
    // found.
    if (!wholeNumber(f[2], size) || int64_t(rest.size()) < size) break;
    got[p] = std::string(rest.substr(0, size_t(size)));
    rest.remove_prefix(size_t(size));
    // git ends each content with a line feed that size leaves out; left in place, it would read as
    // an empty header.
    if (rest.starts_with('\n')) rest.remove_prefix(1);
  }
  return got;
}

}  // namespace qm::gitx
