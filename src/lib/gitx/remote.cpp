/*
 * Answers questions about a branch's remote and runs the pushes, pulls and fetches that follow
 * from them. Short reads go through quick, which hands back output and error for the caller to
 * judge, while commands that talk to a remote go through runVerbose. Push and Pull first settle
 * the branch, then its upstream, then the arguments; only after a failure do they look at git's
 * words or the repository's state to choose a clearer sentence. PushTarget and PushSettingsRisk
 * use the same lookups without changing anything.
 */
#include "lib/gitx/remote.hpp"

#include "lib/base/gofmt.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/names.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// The background context is never cancelled, so readTimeout is what ends a git that hangs.
captured quick(const std::string& dir, const Args& args) {
  return runCapture(Ctx::Background(), tuning().readTimeout, dir, args);
}

// Whether git's words (the sentence or the whole message) hold a text.
bool said(const Error& err, std::string_view part) {
  return Contains(err.Text(), part) || Contains(ErrorOutput(err), part);
}

bool fullCommitID(const std::string& s) {
  // Ids are 40 hex digits with SHA-1 and 64 with SHA-256. Short ids, capitals and a leading '-'
  // all fail here.
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Asks whether the key has a value at all, not which. Push and Pull use it to leave the user's own
// submodule setting in force.
bool isSet(const std::string& dir, const std::string& key) { return !quick(dir, {"config", "--get", key}).err; }

// The last value of a setting; a failed read is noted.
std::string lastValue(const std::string& dir, const std::string& key, bool& failed) {
  // Git lists values in the order it reads them and the last one wins, hence back(). The flag is
  // set but never cleared, so one flag can gather the failures of several reads.
  auto v = configValues(dir, key);
  if (!v) {
    failed = true;
    return {};
  }
  return v->empty() ? std::string() : v->back();
}

// A remote taken from the repository's config, checked before it is used.
Result<std::string> checkedRemote(Result<std::string> r) {
  if (!r) return r;
  // The name becomes an argument of git, which would take one starting with '-' for an option.
  if (auto ok = checkRemoteName(*r); !ok) return Fail(ok.error());
  return r;
}

}  // namespace

const Error& errDetached() {
  static const Error e = newGitError(
      "no branch is checked out here (a detached HEAD), so there is nothing to push or pull; check out a branch "
      "first");
  return e;
}

const Error& ErrDiverged() {
  // Callers recognise the case with base::Is, since pullRun wraps this error in a longer sentence.
  static const Error e = base::New("diverged");
  return e;
}

const Args& RebaseConfig() {
  // Git takes -c only ahead of the subcommand, so "pull" or "rebase" must come after these. The
  // settings keep a rebase from moving other branches along and from recreating merge commits,
  // whatever the user's config says.
  static const Args a = {"-c", "rebase.updateRefs=false", "-c", "rebase.rebaseMerges=false"};
  return a;
}

Result<std::string> UpstreamOf(const std::string& dir) {
  auto c = quick(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (!c.err) return std::string(base::TrimSpace(c.out));
  // Git also fails when there is no upstream, which is an ordinary answer here. A timeout must not
  // pass for that, or Push would choose a remote and set a new upstream on a branch that may have
  // one.
  if (base::Is(c.err, base::ErrDeadlineExceeded()))
    return Fail(base::Errorf("could not tell which remote branch this one tracks, so nothing was changed: %w", c.err));
  return std::string();
}

std::vector<std::string> Remotes(const std::string& dir) {
  auto c = quick(dir, {"remote"});
  std::vector<std::string> out;
  if (c.err) return out;
  for (std::string_view line : Split(c.out, '\n')) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A single remote is taken whatever its name; among several only "origin" is. So {"a", "origin"}
// gives "origin", while {"a", "b"} is refused with a command that uses "a" as its example.
Result<std::string> PushRemoteOf(const std::vector<std::string>& remotes, const std::string& branch) {
  if (remotes.empty())
    return Fail(
        newGitError("this repository has no remote to push to; add one from a terminal: git remote add origin <url>"));
  if (remotes.size() == 1) return remotes[0];
  for (const auto& r : remotes)
    if (r == "origin") return r;
  return Fail(newGitError(base::Sprintf(
      "there is no \"origin\" among this repository's remotes (%s), so which to push to is yours to choose; push once "
      "from a terminal and the panel will follow it: git push -u %s %s",
      JoinWords(remotes, ", "), remotes[0], branch)));
}

Result<std::string> pushRemote(const std::string& dir, const std::string& branch) {
  return checkedRemote(PushRemoteOf(Remotes(dir), branch));
}

std::pair<std::string, std::string> splitUpstream(const std::string& dir, const std::string& upstream) {
  std::string best;
  // Remote names may hold slashes, so the longest match wins: with "origin" and "origin/mirror",
  // the upstream "origin/mirror/main" gives {"origin/mirror", "main"}. The size check asks for at
  // least one character after the slash.
  for (const auto& r : Remotes(dir))
    if (r.size() > best.size() && upstream.size() > r.size() + 1 && upstream.starts_with(r) && upstream[r.size()] == '/')
      best = r;
  if (best.empty()) return {};
  return {best, upstream.substr(best.size() + 1)};
}

std::optional<pushTarget> PushTarget(const std::string& dir) {
  std::string branch = CurrentBranch(dir);
  if (branch.empty()) return std::nullopt;
  auto up = UpstreamOf(dir);
  if (up && !up->empty()) {
    // An upstream that is a local branch yields no remote, and the choice falls to pushRemote,
    // with the branch keeping its own name.
    auto [remote, rb] = splitUpstream(dir, *up);
    if (!remote.empty()) return pushTarget{remote, rb};
  }
  auto r = pushRemote(dir, branch);
  if (!r) return std::nullopt;
  return pushTarget{*r, branch};
}

Result<std::string> Push(const std::string& dir, const std::string& lease, bool noUpstream) {
  std::string branch = CurrentBranch(dir);
  if (branch.empty()) return Fail(errDetached());
  // A freshly made orphan branch has a name but no commit, so there is no ref to push.
  if (!branchExists(dir, branch))
    return Fail(newGitError("nothing to push yet: " + branch + " has no commits; commit something first"));
  auto up = UpstreamOf(dir);
  if (!up) return Fail(up.error());

  Args args = {"push"};
  std::string chosen;
  // With an upstream, plain "git push" follows the user's settings. Without one, remote and ref
  // are spelled out; the refs/heads/ prefix keeps a tag of the same name from being meant.
  if (up->empty()) {
    auto r = pushRemote(dir, branch);
    if (!r) return Fail(r.error());
    chosen = *r;
    if (!noUpstream) args.push_back("--set-upstream");
    args.push_back(chosen);
    args.push_back("refs/heads/" + branch);
  }
  if (!lease.empty()) {
    if (!fullCommitID(lease))
      return Fail(newGitError("a force push needs the full id of the commit the remote branch is expected at"));
    auto target = PushTarget(dir);
    if (!target) return Fail(newGitError("could not tell which remote branch this push replaces"));
    // The lease names the branch on the remote, which may differ from the local one: "feature"
    // tracking origin/main needs refs/heads/main. Git then replaces it only while it still stands
    // at the given id.
    args.push_back("--force-with-lease=refs/heads/" + target->branch + ":" + lease);
  }
  // With "check", git refuses a push whose submodule commits are on no remote, which is the first
  // failure looked for below.
  if (!isSet(dir, "push.recurseSubmodules")) args.push_back("--recurse-submodules=check");

  auto out = runVerbose(dir, args);
  if (out) return out;
  const Error err = out.error();
  if (said(err, "not be found on any remote"))
    return Fail(newGitError(
        "this push records submodule commits that are not on the submodule's remote yet. Push the submodule first, "
        "from its own folder, then push here."));
  // Must come before the "[rejected]" test, because git marks a stale lease as rejected too and
  // the advice would then be to pull.
  if (!lease.empty() && said(err, "stale info"))
    return Fail(newGitError(
        "push refused: the remote branch has moved since it was last fetched, so it was not replaced. Fetch, look at "
        "what is there, and push again."));
  if (said(err, "[rejected]")) {
    // chosen is set only when the branch had no upstream, so the clash is with a branch that
    // happens to bear the same name.
    if (!chosen.empty())
      return Fail(newGitError(base::Sprintf(
          "push rejected: %s already has a branch called %s, with commits this one does not have. Bring them in from "
          "a terminal (git pull %s %s), or push this work under another branch name.",
          chosen, branch, chosen, branch)));
    return Fail(newGitError("push rejected: the remote has commits this branch does not. Pull them in, then push again."));
  }
  if (up->empty()) return Fail(err);
  auto [remote, rb] = splitUpstream(dir, *up);
  if (!remote.empty()) {
    if (rb != branch)
      return Fail(newGitError(base::Sprintf(
          "%s tracks %s, a branch of another name, so git will not push to it here. Give it one of its own by pushing "
          "once from a terminal: git push -u %s %s",
          branch, *up, remote, branch)));
    return Fail(err);
  }
  // The upstream is a local branch here. The remote is needed just for the suggested command; if
  // none can be chosen, git's own error stands.
  auto r = pushRemote(dir, branch);
  if (!r) return Fail(err);
  return Fail(newGitError(base::Sprintf(
      "%s tracks the local branch %s, not anything on a remote, so there is nowhere to push it. Give it an upstream "
      "of its own by pushing once from a terminal: git push -u %s %s",
      branch, *up, *r, branch)));
}

Result<std::string> Pull(const std::string& dir, const std::string& mode) {
  std::string branch = CurrentBranch(dir);
  if (branch.empty()) return Fail(errDetached());
  auto up = UpstreamOf(dir);
  if (!up) return Fail(up.error());
  if (up->empty())
    return Fail(newGitError(
        "this branch does not track anything on the remote yet, so there is nothing to pull; push it first to set "
        "that up"));
  Args args;
  if (mode.empty()) {
    args = {"pull", "--ff-only"};
  } else if (mode == "merge") {
    // diff3 adds the common ancestor's text to conflict markers. The other options overrule the
    // user's pull.rebase and pull.ff, and --no-edit keeps git from opening an editor for the merge
    // message.
    args = {"-c", "merge.conflictStyle=diff3", "pull", "--no-rebase", "--ff", "--no-edit"};
  } else if (mode == "rebase") {
    args = RebaseConfig();
    // Appended to a copy of RebaseConfig, so the shared list stays as it is and its -c pairs stand
    // before "pull".
    for (const char* a : {"-c", "merge.conflictStyle=diff3", "pull", "--rebase=true"}) args.push_back(a);
  } else {
    return Fail(newGitError("not a way to pull: " + mode));
  }
  if (!isSet(dir, "submodule.recurse")) args.push_back("--recurse-submodules");
  return pullRun(dir, args, mode.empty());
}

Result<std::string> pullRun(const std::string& dir, const Args& command, bool fastForwardOnly) {
  auto out = runVerbose(dir, command);
  if (!out) {
    // An empty path means the failure had nothing to do with a lock, and git's error is kept. A
    // lock still held after the wait is reported; one that has gone earns the command a single
    // second run.
    auto lock = waitForIndex(dir, out.error());
    if (!lock.path.empty()) {
      if (lock.held) return Fail(lockHeldError(lock.path));
      out = runVerbose(dir, command);
    }
  }
  if (!out && fastForwardOnly) {
    WorktreeStatus s = StatusOf(dir);
    // Commits on both sides rule out a fast-forward: 2 ahead and 3 behind is diverged, 0 ahead and
    // 3 behind is some other failure and keeps git's words.
    if (s.Ahead > 0 && s.Behind > 0)
      return Fail(base::Errorf(
          "this branch and %s have both moved on (%d commits here, %d there), so pulling has to merge or rebase "
          "them: %w",
          s.Upstream, s.Ahead, s.Behind, ErrDiverged()));
  }
  return out;
}

Result<std::string> Fetch(const std::string& dir) {
  std::string branch = CurrentBranch(dir);
  if (!branch.empty()) {
    auto c = quick(dir, {"config", "--get", "branch." + branch + ".remote"});
    // Git writes "." as the remote of a branch that tracks a local one, and a plain fetch would
    // then fetch from this very repository. If no remote can be chosen, the plain fetch runs after
    // all.
    if (!c.err && base::TrimSpace(c.out) == ".") {
      if (auto r = pushRemote(dir, branch)) return runVerbose(dir, {"fetch", "--prune", *r});
    }
  }
  return runVerbose(dir, {"fetch", "--prune"});
}

Result<std::string> tagRemote(const std::string& dir) {
  // PushTarget does not check a remote it takes from the upstream, so that is done here.
  if (auto t = PushTarget(dir)) return checkedRemote(t->remote);
  // Reached with a detached HEAD, where there is no branch to name. The text only shows up in the
  // command suggested when the choice of remote is refused.
  return pushRemote(dir, "<branch>");
}

Result<std::string> PushTag(const std::string& dir, const std::string& tag) {
  auto remote = tagRemote(dir);
  if (!remote) return Fail(remote.error());
  if (auto ok = checkTagName(Ctx::Background(), dir, tag); !ok) return Fail(ok.error());
  // Full refs on both sides keep a branch of the same name out of it, and --no-follow-tags stops
  // push.followTags from sending other tags along.
  return runVerbose(dir, {"push", "--no-follow-tags", *remote, "refs/tags/" + tag + ":refs/tags/" + tag});
}

Result<std::string> DeleteRemoteTag(const std::string& dir, const std::string& tag) {
  auto remote = tagRemote(dir);
  if (!remote) return Fail(remote.error());
  if (auto ok = checkTagName(Ctx::Background(), dir, tag); !ok) return Fail(ok.error());
  // Nothing before the colon tells git to delete the ref on the remote.
  auto out = runVerbose(dir, {"push", "--no-follow-tags", *remote, ":refs/tags/" + tag});
  if (!out) return Fail(out.error());
  return remote;
}

Result<std::vector<std::string>> configValues(const std::string& dir, const std::string& key) {
  auto c = quick(dir, {"config", "--get-all", key});
  if (c.err) {
    auto* x = base::As<base::ExitError>(c.err);
    // Status 1 is how git config says the key is not set; other failures are real errors.
    if (x && x->status == 1) return std::vector<std::string>{};
    return Fail(newGitError("a git setting could not be read"));
  }
  std::string_view t = c.out;
  // Only the final line end goes, so "a\nb\n" gives two values and not an empty third.
  if (t.ends_with('\n')) t.remove_suffix(1);
  if (t.ends_with('\r')) t.remove_suffix(1);
  std::vector<std::string> out;
  for (std::string_view v : Split(t, '\n')) out.emplace_back(base::TrimSpace(v));
  return out;
}

std::string PushSettingsRisk(const std::string& dir) {
  std::string branch = CurrentBranch(dir);
  if (branch.empty()) return {};
  auto target = PushTarget(dir);
  if (!target) return {};
  auto up = UpstreamOf(dir);
  bool upstream = up && !up->empty();
  bool failed = false;

  // Without an upstream Push names the remote and the ref itself, so these settings have no say in
  // where it goes.
  if (upstream) {
    std::string def = base::LowerASCII(lastValue(dir, "push.default", failed));
    if (!def.empty() && def != "simple" && def != "current" && def != "nothing" && def != "tracking" &&
        def != "upstream")
      return "push.default would send more than the current branch";
    std::string branchRemote = lastValue(dir, "branch." + branch + ".pushRemote", failed);
    if (!branchRemote.empty() && branchRemote != target->remote)
      return "branch.<name>.pushRemote sends the push to another remote";
    std::string pushDefault = lastValue(dir, "remote.pushDefault", failed);
    // branch.<name>.pushRemote outranks remote.pushDefault in git, so the latter matters only when
    // the former is empty.
    if (!pushDefault.empty() && pushDefault != target->remote && branchRemote.empty())
      return "remote.pushDefault sends the push to another remote";
  }
  if (base::LowerASCII(lastValue(dir, "remote." + target->remote + ".mirror", failed)) == "true")
    return "remote.<name>.mirror makes the push send every ref";
  std::string follow = base::LowerASCII(lastValue(dir, "push.followTags", failed));
  if (follow == "true" || follow == "1" || follow == "yes" || follow == "on")
    return "push.followTags sends tags with the push";
  if (auto opts = configValues(dir, "push.pushOption"); !opts) {
    failed = true;
  } else {
    for (const auto& o : *opts)
      if (!o.empty()) return "push.pushOption sends options to the remote";
  }
  if (upstream) {
    // These refspecs are what git pushes when the command line gives none, as is the case with an
    // upstream.
    if (auto specs = configValues(dir, "remote." + target->remote + ".push"); !specs) {
      failed = true;
    } else {
      const std::string b = branch, full = "refs/heads/" + branch;
      for (const auto& s : *specs) {
        if (s.empty()) continue;
        // For main the harmless forms are HEAD, main, refs/heads/main, main:main and the full name
        // on both sides. Everything else is reported, even "+refs/heads/main", which forces the
        // push.
        if (s == "HEAD" || s == b || s == full || s == b + ":" + b || s == full + ":" + full) continue;
        return "remote.<name>.push sends something other than the current branch";
      }
    }
  }
  // Comes last so that a risk actually found is named in preference to this vaguer answer.
  if (failed) return "a git setting that decides what a push sends could not be read";
  return {};
}

}  // namespace qm::gitx
