/*
 * Reads one file's bytes out of a commit's tree and reports the commit's full id and the path the
 * file was found under. The two public entry points share fileAt, which checks the ref's form,
 * finds where the folder stands in its repository, checks the path, and then resolves the commit
 * and lists its tree. The listing yields an object id and a size, and the bytes are read by that
 * id, so a branch that moves meanwhile cannot change what is read. A path the commit lacks may be
 * looked up once more under its old name from the index.
 */
#include "host/vcs/fileat.hpp"

#include <algorithm>
#include <charconv>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/show.hpp"
#include "lib/base/path.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"
#include "re2/re2.h"

namespace qm::vcs {

namespace {

constexpr std::string_view MsgTooLargeToCompare = "this file is too large to compare";

Error tooLarge() { return api::CodedErr(api::CodeTooLarge, MsgTooLargeToCompare); }

// The whole text must be a number of zero or more: "12x", "-5" and the "-" that git prints as the
// size of a non-file all fail. The output may have been written even when the result is false.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

}  // namespace

// For "/r/a/b" and the prefix "a/b/" two slashes are counted, which gives "/r"; an empty prefix
// leaves the folder as it is.
std::string topOf(const std::string& folder, std::string_view prefix) {
  std::string top = folder;
  for (auto n = std::count(prefix.begin(), prefix.end(), '/'); n > 0; --n) top = base::Dir(top);
  return top;
}

Result<fileContent> FileAt(const Ctx& ctx, const std::string& folder, const std::string& path,
                           const std::string& ref) {
  return fileAt(ctx, folder, path, ref, false);
}

Result<fileContent> FileAtTop(const Ctx& ctx, const std::string& folder, const std::string& path,
                              const std::string& ref) {
  return fileAt(ctx, folder, path, ref, true);
}

Result<fileContent> fileAt(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& ref,
                           bool top) {
  if (auto r = checkRev(ref); !r) return Fail(r.error());
  auto where = repoAsking(ctx, folder, {});
  if (!where) return Fail(where.error());
  std::string base = top ? topOf(folder, where->prefix) : folder;
  // The path is judged against the folder it is relative to, which is the top of the working tree
  // when top is set.
  if (auto r = visible(base, path); !r) return Fail(r.error());
  auto commit = resolveCommit(ctx, folder, ref);
  if (!commit) return Fail(commit.error());

  fileContent out;
  out.result.Commit = *commit;
  out.result.Path = path;
  auto found = blobAt(ctx, folder, *commit, path, top);
  if (!found) return Fail(found.error());
  if (found->id.empty() && !top) {
    auto old = renamedFrom(ctx, folder, *commit, path);
    if (!old) return Fail(old.error());
    if (!old->empty()) {
      out.result.Path = *old;
      auto before = blobAt(ctx, folder, *commit, *old, false);
      // A failed lookup of the old name counts as not found, so the answer becomes missing instead
      // of an error.
      found = before ? std::move(*before) : blob{};
    }
  }
  if (found->id.empty()) {
    // Undoes the old name that a fruitless rename lookup may have put here.
    out.result.Path = path;
    out.result.Missing = true;
    return out;
  }
  // The listed size is checked first so that nothing is read for an oversized file; the read below
  // carries the same cap on its own.
  if (found->size > FileAtCap) return Fail(tooLarge());
  auto bytes = gitx::ReadOnlyCapped(ctx, folder, FileAtCap, {"cat-file", "blob", found->id});
  if (!bytes) {
    if (bytes.error() == gitx::errOverLimit()) return Fail(tooLarge());
    return Fail(gitFailed(bytes.error()));
  }
  out.content = std::move(*bytes);
  return out;
}

Result<blob> blobAt(const Ctx& ctx, const std::string& folder, const std::string& commit, const std::string& path,
                    bool top) {
  // With -z names come unquoted and end in NUL, so they can be compared byte for byte; -l adds the
  // size column.
  Args a{"ls-tree", "-z", "-l"};
  // Without this flag git takes the path relative to the folder it runs in.
  if (top) a.emplace_back("--full-tree");
  a.insert(a.end(), {gitx::EndOfOptions, commit, "--", ":(literal)" + path});
  auto out = gitx::ReadOnly(ctx, folder, a);
  if (!out) return Fail(gitFailed(out.error()));
  static const RE2 objectID("^[0-9a-f]{4,64}$");
  for (std::string_view record : gitx::Split(*out, '\0')) {
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos || record.substr(tab + 1) != path) continue;
    auto words = gitx::Fields(record.substr(0, tab));
    if (words.size() != 4) continue;
    // Must come before the size is parsed, because folders and submodules have "-" there and would
    // be reported as a malformed listing.
    if (words[1] != "blob") return Fail(api::CodedErr(api::CodeInvalid, "not a file at that commit: " + path));
    blob b;
    if (!decimal(words[3], b.size) || !RE2::FullMatch(std::string(words[2]), objectID))
      return Fail(api::CodedErr(api::CodeGit, "git listed " + path + " in a form it does not use"));
    b.id = std::string(words[2]);
    return b;
  }
  return blob{};
}

Result<std::string> renamedFrom(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                const std::string& path) {
  // Compares the index with the commit and lists renames only, with paths relative to the folder.
  auto out = gitx::ReadOnlyInput(ctx, folder, "", RenameCap,
                                 {"--no-optional-locks", "diff", "--cached", "--no-color", "--no-ext-diff",
                                  "--no-textconv", "--find-renames", "--relative", "--name-status", "-z",
                                  "--diff-filter=R", commit, "--"});
  if (!out) {
    // A listing over the cap is treated as no rename known, so the file is reported missing.
    if (out.error() == gitx::errOverLimit()) return std::string();
    return Fail(gitFailed(out.error()));
  }
  files::shield hiding(folder);
  for (const auto& f : parseNameStatus(*out))
    if (f.Path == path && !f.From.empty() && !hiding.hides(f.From)) return f.From;
  return std::string();
}

}  // namespace qm::vcs
