/*
 * Turns chosen paths into index writes. Stage and Unstage check the paths, read the status and
 * match each path to a change, then build one NUL-separated list of pathspecs and hand it to git
 * as input. They differ in what they refuse and in the filter that decides which of a change's two
 * names join the list. The lower-case stage, unstage and removeFromIndex make none of these
 * checks, so their callers must have made the choice already.
 */
#include "host/vcs/stage.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/api/errors.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

Error conflicted(const std::string& path) {
  return api::CodedErr(api::CodeConflict, path + " has an unresolved merge conflict; resolve it first");
}

Args withSpecs(Args a) {
  // Both calls return the same static vector, so the two iterators form one valid range; a return
  // by value would break that.
  a.insert(a.end(), pathspecsFromInput().begin(), pathspecsFromInput().end());
  return a;
}

}  // namespace

const Args& pathspecsFromInput() {
  static const Args a{"--pathspec-from-file=-", "--pathspec-file-nul"};
  return a;
}

// The result follows the order of paths, not of changes. The views in the maps point into both
// arguments, while the returned changes are copies.
Result<std::vector<Change>> pick(const std::vector<Change>& changes, const std::vector<std::string>& paths) {
  std::unordered_map<std::string_view, const Change*> byPath;
  // emplace ignores a key it already has, so the first change of a path wins.
  for (const auto& c : changes) byPath.emplace(c.Path, &c);
  std::unordered_set<std::string_view> wanted(paths.begin(), paths.end()), oldNames;
  // Filled before the paths are walked, so a rename's old name may come ahead of its new one.
  for (const auto& c : changes)
    if (!c.From.empty() && wanted.contains(c.Path)) oldNames.insert(c.From);
  std::vector<Change> out;
  for (const auto& p : paths) {
    if (auto it = byPath.find(p); it != byPath.end()) {
      out.push_back(*it->second);
      continue;
    }
    // Adds nothing: the rename's own change carries this name in From.
    if (oldNames.contains(p)) continue;
    return Fail(api::CodedErr(api::CodeConflict, p + " has no changes any more"));
  }
  return out;
}

namespace {

qm::Status checkChoice(const std::vector<std::string>& paths) {
  if (paths.empty()) return Fail(api::CodedErr(api::CodeInvalid, "no files were chosen"));
  for (const auto& p : paths)
    if (auto r = checkPath(p); !r) return Fail(r.error());
  return {};
}

}  // namespace

Result<chosen> selected(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  if (auto r = checkChoice(paths); !r) return Fail(r.error());
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  auto changes = pick(status->Changes, paths);
  if (!changes) return Fail(changes.error());
  return chosen{std::move(*changes), std::move(*status)};
}

Result<chosen> pickFrom(const StatusResult& status, const std::vector<std::string>& paths) {
  if (auto r = checkChoice(paths); !r) return Fail(r.error());
  auto changes = pick(status.Changes, paths);
  if (!changes) return Fail(changes.error());
  // The status belongs to the caller here, so it is copied, not moved.
  return chosen{std::move(*changes), status};
}

std::string specs(const std::vector<Change>& changes, const nameFilter& keep) {
  std::string out;
  for (const auto& c : changes)
    for (const std::string* name : {&c.Path, &c.From}) {
      if (name->empty() || !keep(c, *name)) continue;
      out += ":(literal)";
      out += *name;
      out += '\0';
    }
  return out;
}

bool everyName(const Change&, const std::string&) { return true; }

// git add fails on a pathspec that matches nothing. After a staged rename the old name is in
// neither the index nor the folder, and the same holds for a path whose deletion is staged.
bool addable(const Change& c, const std::string& name) {
  if (!c.From.empty() && name == c.From) return c.Index != "R";
  return !(c.Index == "D" && c.Worktree == ".");
}

bool staged(const Change& c) { return !c.Index.empty() && c.Index != "." && c.Index != "?" && c.Index != " "; }

qm::Status stage(const std::string& folder, const std::vector<Change>& changes) {
  std::string list = specs(changes, addable);
  // "add --all" without any pathspec means the whole working tree, so an empty list must not reach
  // git.
  if (list.empty()) return {};
  if (auto r = gitx::WriteIndex(folder, list, withSpecs({"add", "--all"})); !r) return Fail(gitFailed(r.error()));
  return {};
}

qm::Status Stage(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  auto c = selected(ctx, folder, paths);
  if (!c) return Fail(c.error());
  // Adding a conflicted file would mark it as resolved.
  for (const auto& ch : c->changes)
    if (ch.Conflict) return Fail(conflicted(ch.Path));
  BeforeChanging(ctx);
  return stage(folder, c->changes);
}

qm::Status removeFromIndex(const Ctx& ctx, const std::string& folder, const std::string& pathspecs,
                           const std::string& indexFile) {
  std::string dir = folder, list = pathspecs;
  auto where = repoAsking(ctx, folder, {"--show-toplevel"});
  if (where && !where->prefix.empty() && !where->answers.empty()) {
    dir = std::string(base::TrimSpace(where->answers[0]));
    list.clear();
    constexpr std::string_view literal = ":(literal)";
    for (std::string_view spec : gitx::Split(pathspecs, '\0')) {
      // An empty piece would become the bare prefix and name the whole subfolder.
      if (spec.empty()) continue;
      if (spec.starts_with(literal)) spec.remove_prefix(literal.size());
      // With the prefix "sub/", ":(literal)a.txt" becomes ":(literal)sub/a.txt". No separator is
      // added, so the prefix must end in one.
      list += literal;
      list += where->prefix;
      list += spec;
      list += '\0';
    }
  }
  Args a = withSpecs({"rm", "--cached", "--force", "--quiet"});
  return indexFile.empty() ? gitx::WriteIndex(dir, list, a) : gitx::WriteIndexIn(dir, indexFile, list, a);
}

qm::Status unstage(const Ctx& ctx, const std::string& folder, const std::string& head, const std::string& pathspecs) {
  // Without a commit HEAD does not resolve, so restore has no source.
  if (head.empty()) return removeFromIndex(ctx, folder, pathspecs);
  return gitx::WriteIndex(folder, pathspecs, withSpecs({"restore", "--source=HEAD", "--staged"}));
}

qm::Status Unstage(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths) {
  auto c = selected(ctx, folder, paths);
  if (!c) return Fail(c.error());
  for (const auto& ch : c->changes) {
    if (ch.Conflict) return Fail(conflicted(ch.Path));
    if (!staged(ch)) return Fail(api::CodedErr(api::CodeConflict, ch.Path + " has nothing staged"));
  }
  // Both names of a rename go in; with the new one alone, the old name would stay staged as a
  // deletion.
  if (auto r = unstage(ctx, folder, c->status.Head, specs(c->changes, everyName)); !r) return Fail(gitFailed(r.error()));
  return {};
}

}  // namespace qm::vcs
