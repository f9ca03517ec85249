/*
 * Lists a checkout's refs and switches, creates, renames and deletes its branches by running git.
 * Each change runs its read-only checks first, for names, existing refs, other worktrees or the
 * files to be replaced, and ends in a single git write, so a failed check leaves the repository as
 * it was. State can still change between the checks and the write, so git's own refusal there is
 * reported too.
 */
#include "host/vcs/refs.hpp"

#include <map>
#include <set>

#include "host/api/errors.hpp"
#include "host/vcs/commits.hpp"
#include "host/vcs/fileat.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/patch.hpp"
#include "host/vcs/refname.hpp"
#include "host/vcs/tags.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// The prefix is 11 characters long, and branchInTheWay cuts that many off; change both together.
constexpr const char* Heads = "refs/heads/";
// The output bound for path listings, 64 MiB: about a million paths of 64 bytes. It is apart from
// RefsCap because a switch may list a whole tree.
constexpr int64_t TargetsCap = 64 * 1048576;

Error invalid(std::string_view message) { return api::CodedErr(api::CodeInvalid, message); }

// Runs the one changing command of an operation. It takes no Ctx, so cancelling the request is not
// passed on to a git that is already writing.
qm::Status write(const std::string& folder, const Args& args) {
  if (auto r = gitx::WriteIndex(folder, "", args); !r) return Fail(gitFailed(r.error()));
  return {};
}

}  // namespace

// Succeeds only for a valid name whose full ref exists. The name is tested first, so a malformed
// one is answered as invalid and not as a missing branch.
qm::Status localBranch(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (auto c = checkRefName(ctx, folder, Heads, name, MsgNotBranchName); !c) return c;
  auto has = hasRef(ctx, folder, Heads + name);
  if (!has) return Fail(has.error());
  if (!*has) return Fail(api::CodedErr(api::CodeNotFound, "there is no branch " + name));
  return {};
}

// Succeeds when the name is valid, free, and clashes with no branch above or below it. ignore
// exempts one branch from the clash test only, not from the test that the name is free.
qm::Status newBranchName(const Ctx& ctx, const std::string& folder, const std::string& name,
                         const std::string& ignore) {
  if (auto c = checkRefName(ctx, folder, Heads, name, MsgNotBranchName); !c) return c;
  auto has = hasRef(ctx, folder, Heads + name);
  if (!has) return Fail(has.error());
  if (*has) return Fail(invalid("a branch with this name already exists"));
  auto way = branchInTheWay(ctx, folder, name, ignore);
  if (!way) return Fail(way.error());
  if (!way->empty()) return Fail(invalid("the branch " + *way + " is in the way of " + name));
  return {};
}

// Finds a branch that cannot exist beside name, since git does not allow both a and a/b as
// branches; empty when there is none. For a/b/c it asks for a/b/c, a and a/b, and git also lists
// what lies below each.
Result<std::string> branchInTheWay(const Ctx& ctx, const std::string& folder, const std::string& name,
                                   const std::string& ignore) {
  Args a{"for-each-ref", "--format=%(refname)", Heads + name};
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    a.push_back(Heads + name.substr(0, slash));
  auto out = gitx::ReadOnlyCapped(ctx, folder, RefsCap, a);
  if (!out) return Fail(gitFailed(out.error()));
  for (std::string& l : outputLines(*out)) {
    std::string b = l.starts_with(Heads) ? l.substr(11) : l;
    if (b == ignore) continue;
    // Listing a also brings in siblings such as a/x, which do no harm to a/b/c. Only a branch
    // below name or one that is a parent of it counts, and the added slash keeps ab from matching
    // a.
    if (b.starts_with(name + "/") || name.starts_with(b + "/")) return b;
  }
  return std::string();
}

// checkRev must pass before the client's text reaches git as a revision.
Result<std::string> commitOf(const Ctx& ctx, const std::string& folder, const std::string& name) {
  if (auto c = checkRev(name); !c) return Fail(c.error());
  return resolveCommit(ctx, folder, name);
}

// Checks the paths a switch to target would write or remove. With a commit at HEAD these are the
// differences between the two; --no-renames makes a moved file appear under both its old and its
// new path. Before the first commit there is nothing to compare, so the target's whole tree is
// listed.
qm::Status switchTargets(const Ctx& ctx, const std::string& folder, const std::string& target) {
  if (gitx::ReadOnly(ctx, folder, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}))
    return listedTargets(ctx, folder, {"diff", "--name-only", "--no-renames", "-z", "HEAD", target, "--"});
  return listedTargets(ctx, folder,
                       {"ls-tree", "-r", "--name-only", "--full-tree", "-z", gitx::EndOfOptions, target});
}

// Runs a listing whose paths are NUL-separated and relative to the repository's top, and returns
// the first refusal of plainTarget. The folder may lie below the top, so the top is worked out
// from the prefix first.
qm::Status listedTargets(const Ctx& ctx, const std::string& folder, const Args& listing) {
  auto where = repoAsking(ctx, folder, {});
  if (!where) return Fail(where.error());
  std::string top = topOf(folder, where->prefix);
  auto out = gitx::ReadOnlyCapped(ctx, folder, TargetsCap, listing);
  if (!out) return Fail(gitFailed(out.error()));
  for (std::string_view path : gitx::Split(*out, '\0')) {
    // The NUL after the last path leaves an empty piece at the end.
    if (path.empty()) continue;
    if (auto ok = plainTarget(top, std::string(path)); !ok) return ok;
  }
  return {};
}

// Gives the folder of another worktree that has the branch checked out, or an empty string when
// none has. The branch current here does not count.
Result<std::string> checkedOutElsewhere(const std::string& folder, const std::string& branch) {
  auto list = gitx::Branches(folder);
  if (!list) return Fail(gitFailed(list.error()));
  for (const auto& b : *list)
    if (b.Name == branch && !b.CheckedIn.empty() && !b.Current) return b.CheckedIn;
  return std::string();
}

Result<RefList> Refs(const Ctx& ctx, const std::string& folder) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  auto branches = gitx::Branches(folder);
  if (!branches) return Fail(gitFailed(branches.error()));
  auto upstreams = gitx::Upstreams(folder);
  if (!upstreams) return Fail(gitFailed(upstreams.error()));
  std::set<std::string> merged;
  // A failure is passed over here: before the first commit HEAD names nothing to compare with, and
  // the listing then shows no branch as merged.
  if (auto m = gitx::ReadOnlyCapped(ctx, folder, RefsCap,
                                    {"for-each-ref", "--merged=HEAD", "--format=%(refname:lstrip=2)", Heads}))
    for (auto& l : outputLines(*m)) merged.insert(std::move(l));
  // Branch names hold no blank, so each line is the tip's id, a blank and the name.
  std::map<std::string, std::string> tips;
  auto heads = gitx::ReadOnlyCapped(ctx, folder, RefsCap,
                                    {"for-each-ref", "--format=%(objectname) %(refname:lstrip=2)", Heads});
  if (!heads) return Fail(gitFailed(heads.error()));
  for (auto& l : outputLines(*heads))
    if (size_t blank = l.find(' '); blank != std::string::npos) tips[l.substr(blank + 1)] = l.substr(0, blank);
  std::string top;
  // Without a root, top stays empty and a branch checked in anywhere but here is shown with its
  // worktree.
  if (auto t = gitx::RootUntil(ctx, folder)) top = base::Clean(*t);

  RefList r;
  for (auto& b : *branches) {
    LocalBranch lb{b.Name, {}, merged.contains(b.Name), {}, {}};
    // The lists come from separate git runs, so a branch may be missing from tips; its Commit then
    // stays empty and is left out of the answer.
    if (auto tip = tips.find(b.Name); tip != tips.end()) lb.Commit = tip->second;
    if (auto u = upstreams->find(b.Name); u != upstreams->end()) lb.Upstream = u->second;
    if (!b.Current && !b.CheckedIn.empty() && base::Clean(b.CheckedIn) != top) lb.Worktree = b.CheckedIn;
    r.Local.push_back(std::move(lb));
  }
  auto remotes = gitx::ReadOnlyCapped(ctx, folder, RefsCap,
                                      {"for-each-ref", "--format=%(refname:lstrip=2) %(symref)", "refs/remotes/"});
  if (!remotes) return Fail(gitFailed(remotes.error()));
  for (auto& l : outputLines(*remotes)) {
    size_t blank = l.find(' ');
    // A plain ref has an empty symref, so its line ends in the blank: "origin/main ". One like
    // origin/HEAD has its target after the blank and is skipped.
    if (blank != std::string::npos && blank + 1 == l.size()) r.Remote.push_back(l.substr(0, blank));
  }
  r.Current = gitx::CurrentBranch(folder);
  auto t = tags(ctx, folder);
  if (!t) return Fail(t.error());
  r.Tags = std::move(t->tags);
  r.MoreTags = t->more;
  return r;
}

qm::Status Switch(const Ctx& ctx, const std::string& folder, const std::string& branch, bool remote) {
  if (auto w = writesFiles(ctx, folder); !w) return w;
  if (remote) {
    if (auto c = checkRefName(ctx, folder, "refs/remotes/", branch, MsgNotBranchName); !c) return c;
    auto has = hasRef(ctx, folder, "refs/remotes/" + branch);
    if (!has) return Fail(has.error());
    if (!*has) return Fail(api::CodedErr(api::CodeNotFound, "there is no remote branch " + branch));
    // The full ref name is used here and in the switch, so a local branch or tag with the same
    // short name cannot be taken instead.
    if (auto t = switchTargets(ctx, folder, "refs/remotes/" + branch); !t) return t;
    return write(folder, {"switch", "--track", gitx::EndOfOptions, "refs/remotes/" + branch});
  }
  if (auto l = localBranch(ctx, folder, branch); !l) return l;
  auto other = checkedOutElsewhere(folder, branch);
  if (!other) return Fail(other.error());
  if (!other->empty())
    return Fail(api::CodedErr(api::CodeConflict,
                              base::Sprintf("%s is checked out in the worktree %s, and a branch can be checked out in "
                                            "one place only. Open that worktree, or make a new branch from %s",
                                            branch, base::Base(*other), branch)));
  if (auto t = switchTargets(ctx, folder, Heads + branch); !t) return t;
  // With --no-guess git does not make a new branch from a remote one of that name, should the
  // local branch vanish after the check.
  return write(folder, {"switch", "--no-guess", gitx::EndOfOptions, branch});
}

qm::Status CreateBranch(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& from,
                        bool switchTo) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  if (auto n = newBranchName(ctx, folder, name, {}); !n) return n;
  std::string start = "HEAD";
  if (!from.empty()) {
    auto id = commitOf(ctx, folder, from);
    if (!id) return Fail(id.error());
    // From here on the start is a fixed commit id, so the files checked and the branch made belong
    // to the same commit even if the given name moves.
    start = std::move(*id);
  }
  if (!switchTo) return write(folder, {"branch", "--no-track", gitx::EndOfOptions, name, start});
  if (auto w = writesFiles(ctx, folder); !w) return w;
  // A new branch at HEAD changes no files, so only another start needs its targets checked.
  if (start != "HEAD")
    if (auto t = switchTargets(ctx, folder, start); !t) return t;
  return write(folder, {"switch", "--no-track", "-c", name, gitx::EndOfOptions, start});
}

qm::Status RenameBranch(const Ctx& ctx, const std::string& folder, const std::string& name, const std::string& to) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  if (auto l = localBranch(ctx, folder, name); !l) return l;
  // The old name is ignored because it goes away in the move: topic can become topic/one. Renaming
  // a branch to its own name is still refused as already existing.
  if (auto n = newBranchName(ctx, folder, to, name); !n) return n;
  return write(folder, {"branch", "--move", gitx::EndOfOptions, name, to});
}

// Answers with the deleted branch's ids, or with err set. An error from the delete itself comes
// with the ids already filled in, so callers must look at err first.
branchDeletion DeleteBranch(const Ctx& ctx, const std::string& folder, const std::string& name, bool force) {
  branchDeletion d;
  auto fail = [&d](Error e) {
    d.err = std::move(e);
    return d;
  };
  if (auto s = repoAsking(ctx, folder, {}); !s) return fail(s.error());
  if (auto l = localBranch(ctx, folder, name); !l) return fail(l.error());
  auto list = gitx::Branches(folder);
  if (!list) return fail(gitFailed(list.error()));
  for (const auto& b : *list) {
    if (b.Name != name) continue;
    if (b.Current) return fail(invalid(name + " is checked out here; check out another branch first"));
    if (!b.CheckedIn.empty())
      return fail(invalid(base::Sprintf(
          "%s is checked out in the worktree %s; remove that worktree, or check out another branch there, first", name,
          base::Base(b.CheckedIn))));
  }
  // The ids are read before the delete, since afterwards the ref no longer leads to the commit.
  auto id = line(ctx, folder, {"rev-parse", "--verify", gitx::EndOfOptions, Heads + name + "^{commit}"});
  if (!id) return fail(id.error());
  d.deleted.Commit = *id;
  auto shortId = line(ctx, folder, {"rev-parse", "--short", gitx::EndOfOptions, *id});
  if (!shortId) return fail(shortId.error());
  d.deleted.Short = *shortId;
  // With -d git itself refuses a branch whose commits are not merged; -D skips that test.
  auto r = gitx::WriteIndex(folder, "", {"branch", force ? "-D" : "-d", gitx::EndOfOptions, name});
  if (r) return d;
  Error shaped = gitFailed(r.error());
  if (force) return fail(shaped);
  // Git's own detail goes along with the conflict, so the client can show more than the general
  // message.
  auto coded = api::AsCoded(shaped);
  return fail(api::CodedErr(api::CodeConflict, name + " has commits that are not merged",
                            coded ? std::string_view(coded->detail) : std::string_view()));
}

}  // namespace qm::vcs
