/*
 * Builds one diff of chosen uncommitted files, and checks a pasted patch before git applies it to
 * the working tree. patchFiles and ApplyPatch share readPasted, which settles both the list of
 * files and the folder git must run in; ApplyPatch passes the write guard before it and makes its
 * single apply after it. Each path of a patch goes through plainTarget, which looks at the
 * components on disk, while plainTargets does the same for a batch and remembers the folders
 * already seen.
 */
#include "host/vcs/patch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <re2/re2.h>
#include <unordered_map>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/diff.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/status.hpp"
#include "lib/store/store.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

constexpr std::string_view LinkOrModule = "the patch makes or changes a link or a submodule, which is not applied";

Error unreadable(const Error& err) {
  return api::CodedErr(api::CodeInvalid,
                       "not a patch git can read: " + std::string(base::TrimSpace(gitx::ErrorOutput(err))));
}

// Whether a line of the patch starts one of git's own file headers, whose
// paths git takes from the top of the repository.
bool gitHeaders(std::string_view patch) {
  // The match must be at the start of a line. Hunk lines begin with a space, plus or minus, so a
  // patch that adds the text "diff --git " to a file is not taken for one with headers.
  return patch.starts_with("diff --git ") || patch.find("\ndiff --git ") != std::string_view::npos;
}

// The checks of a pasted patch, with the folder it is read and applied in:
// the top of the working tree, or the checkout for a patch without git's headers.
struct readPatch {
  // The files are relative to the checkout, but the patch's own names are relative to dir, so the
  // apply must run in this same dir.
  std::vector<std::string> files;
  std::string dir;
};

Result<readPatch> readPasted(const Ctx& ctx, const std::string& folder, const std::string& patch) {
  if (patch.size() > MaxPatchBytes)
    return Fail(api::CodedErr(api::CodeTooLarge, "a patch is at most " + std::to_string(MaxPatchBytes / 1024) + " KB"));
  if (base::TrimSpace(patch).empty()) return Fail(api::CodedErr(api::CodeInvalid, "the patch is empty"));
  // In a subfolder git may pass over files outside it here; the prefix test below refuses those.
  if (auto r = noLinkOrModule(ctx, folder, patch); !r) return Fail(r.error());
  auto where = repoAsking(ctx, folder, {"--show-toplevel"});
  if (!where) return Fail(where.error());
  readPatch out;
  if (!where->answers.empty()) out.dir = std::string(base::TrimSpace(where->answers[0]));
  if (out.dir.empty()) return Fail(gitFailed(base::New("git did not report a working tree root")));
  // A patch without git's own headers names paths from where it is applied,
  // as git reads it in a subfolder: read there, it keeps every file. git
  // names the paths from the top either way.
  if (!gitHeaders(patch)) out.dir = folder;
  const std::string& prefix = where->prefix;
  // With --numstat git reads the patch without applying it, and -z keeps unusual names unquoted,
  // so they can be compared and looked up as they are.
  auto stat = gitx::ReadOnlyInput(ctx, out.dir, patch, PatchReadCap, {"apply", "--numstat", "-z"});
  if (!stat) return Fail(unreadable(stat.error()));
  for (std::string& path : numstatPaths(*stat)) {
    // With the prefix "deep/er/", "deep/er/a.txt" becomes "a.txt" and "deep/b.txt" is refused. At
    // the top of the working tree the prefix is empty and each path passes unchanged.
    if (!path.starts_with(prefix))
      return Fail(api::CodedErr(api::CodeInvalid, "the patch changes " + path + ", outside the checkout"));
    std::string rel = path.substr(prefix.size());
    if (auto r = plainTarget(folder, rel); !r) return Fail(r.error());
    out.files.push_back(std::move(rel));
  }
  if (out.files.empty()) return Fail(api::CodedErr(api::CodeInvalid, "the patch changes no files"));
  if (out.files.size() > MaxPatchFiles)
    return Fail(api::CodedErr(api::CodeTooLarge,
                              "a patch changes at most " + std::to_string(MaxPatchFiles) + " files"));
  return out;
}

}  // namespace

Result<DiffResult> Patch(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > MaxPatchFiles)
    return Fail(api::CodedErr(api::CodeInvalid, "a patch is of 1 to " + std::to_string(MaxPatchFiles) + " files"));
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  // The views point into status->Changes, so status must outlive the map and stay unmodified.
  std::unordered_map<std::string_view, std::string_view> from;
  for (const auto& c : status->Changes)
    if (!c.From.empty()) from.emplace(c.Path, c.From);
  // Before the first commit there is no HEAD to name, so the empty tree stands in and each file
  // shows as added. The "--" keeps the paths that follow from being read as revisions.
  Args a = patchArgs("diff-index", {status->Head.empty() ? emptyTree(ctx, folder) : std::string("HEAD"), "--"});
  for (const auto& p : paths) {
    if (auto r = visible(folder, p); !r) return Fail(r.error());
    // Literal pathspecs turn off wildcards: a file named "a*.txt" selects itself and not "ab.txt".
    a.push_back(":(literal)" + p);
    // The name a renamed file came from is added too; otherwise the removal of the old name would
    // be left out of the patch.
    if (auto f = from.find(p); f != from.end()) a.push_back(":(literal)" + std::string(f->second));
  }
  return readDiff(ctx, folder, a);
}

// For " create mode 120000 x" the first group holds the mode; for " mode change 100644 => 160000
// x" the other two do. Groups that take no part are left empty and match neither mode.
bool linkOrModuleIn(std::string_view summary) {
  static const re2::RE2 line(R"(^\s*(?:(?:create|delete) mode (\d+)|mode change (\d+) => (\d+)) )");
  for (std::string_view l : gitx::Split(summary, '\n')) {
    std::string a, b, c;
    if (!re2::RE2::PartialMatch(l, line, &a, &b, &c)) continue;
    for (const auto* m : {&a, &b, &c})
      if (*m == "120000" || *m == "160000") return true;
  }
  return false;
}

qm::Status noLinkOrModule(const Ctx& ctx, const std::string& folder, const std::string& patch) {
  // A change to where an existing link points, or to a submodule's commit, keeps the mode, so the
  // summary has no mode line for it. Git writes the unchanged mode at the end of the "index" line
  // instead, as in "index 1a2b3c4..5d6e7f8 120000", and this catches it there.
  static const re2::RE2 indexLine(R"((?m)^index [0-9a-f]+\.\.[0-9a-f]+\s+0*(?:120000|160000)\s*$)");
  if (re2::RE2::PartialMatch(patch, indexLine)) return Fail(api::CodedErr(api::CodeInvalid, LinkOrModule));
  auto summary = gitx::ReadOnlyInput(ctx, folder, patch, PatchReadCap, {"apply", "--summary"});
  if (!summary) return Fail(unreadable(summary.error()));
  if (linkOrModuleIn(*summary)) return Fail(api::CodedErr(api::CodeInvalid, LinkOrModule));
  return {};
}

// A record "1\t2\ta.txt" gives "a.txt". When the third field is empty, the next two records are
// the names: "1\t2\t", "old", "new" gives "old" and "new".
std::vector<std::string> numstatPaths(std::string_view output) {
  std::vector<std::string> out;
  auto records = gitx::Split(output, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    // The limit of three leaves tabs inside a name alone. An empty piece after the last NUL has
    // too few fields and is passed over.
    auto fields = gitx::SplitN(records[i], '\t', 3);
    if (fields.size() < 3) continue;
    if (!fields[2].empty()) {
      out.emplace_back(fields[2]);
      continue;
    }
    // The loop moves i past the names it takes, so they are not read as records, and its bound
    // stops it at the end of output that was cut short.
    for (size_t k = 1; k <= 2 && i + 1 < records.size(); ++k) out.emplace_back(records[++i]);
  }
  return out;
}

qm::Status noLinkOnTheWay(const std::string& folder, const std::string& path,
                          std::unordered_set<std::string>* folders) {
  // The walk starts below the checkout folder, which is not itself tested.
  std::string at = folder;
  for (std::string_view part : gitx::Split(path, '/')) {
    if (part.empty()) continue;
    at += '/';
    at += part;
    if (folders && folders->contains(at)) continue;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report its target.
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing below a missing component can exist, so no link can follow. For "a.txt/b" with a
      // plain file a.txt, the first step passes and the second ends here with ENOTDIR.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return Fail(gitFailed(base::PathErr("lstat", at, errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      // Only folders are remembered; the last component, when a file, is looked at each time.
      if (folders) folders->insert(at);
      continue;
    }
    if (store::Regular(st, at)) continue;
    return Fail(api::CodedErr(api::CodeInvalid,
                              path + " is reached through a link, or is not a plain file, so git does not change it"));
  }
  return {};
}

qm::Status plainTarget(const std::string& folder, const std::string& path) {
  if (auto r = visible(folder, path); !r) return r;
  return noLinkOnTheWay(folder, path);
}

qm::Status plainTargets(const std::string& folder, const std::vector<std::string>& paths) {
  files::shield sh(folder);
  // Many files of one folder look at it once.
  std::unordered_set<std::string> folders;
  for (const auto& p : paths) {
    if (auto r = visibleThrough(sh, folder, p); !r) return r;
    // For "src/a.c" and "src/b.c", src is looked at once. The set lives for one call, so a folder
    // replaced by a link later is noticed by the next call.
    if (auto r = noLinkOnTheWay(folder, p, &folders); !r) return r;
  }
  return {};
}

Result<std::vector<std::string>> patchFiles(const Ctx& ctx, const std::string& folder, const std::string& patch) {
  // No write guard here: this only reads, so it can answer while an operation is under way.
  auto r = readPasted(ctx, folder, patch);
  if (!r) return Fail(r.error());
  return std::move(r->files);
}

Result<std::vector<std::string>> ApplyPatch(const Ctx& ctx, const std::string& folder, const std::string& patch,
                                            bool check) {
  // The guard comes first even when only checking, so a trial run is also refused during a merge
  // or rebase.
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  auto read = readPasted(ctx, folder, patch);
  if (!read) return Fail(read.error());
  // Without --index or --cached git touches only the working tree. Nowarn lets lines with trailing
  // whitespace through as they are, with no warnings in the output.
  Args a{"apply", "--whitespace=nowarn"};
  if (check) a.push_back("--check");
  // Git applies a patch whole or not at all unless told to keep rejects, so a hunk that fails
  // leaves the other files unchanged too.
  if (auto r = gitx::WriteIndex(read->dir, patch, a); !r)
    return Fail(api::CodedErr(api::CodeConflict,
                              "the patch does not apply: " + std::string(base::TrimSpace(gitx::ErrorOutput(r.error())))));
  return std::move(read->files);
}

}  // namespace qm::vcs
