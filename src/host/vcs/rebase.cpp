#include "host/vcs/rebase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "host/api/errors.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/refs.hpp"
#include "lib/base/path.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// Allocated once and never freed, so a thread still using a lock at process exit does not meet a
// destroyed object.
base::KeyedMutex& rebaseLocks() {
  static base::KeyedMutex* m = new base::KeyedMutex;
  return *m;
}

Error invalid(const std::string& msg) { return api::CodedErr(api::CodeInvalid, msg); }

// A new file of the rebase folder, mode 600.
qm::Status writeNew(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::PathErr("open", path, errno));
  base::Fd owned(fd);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::vector<std::string> nonEmptyLines(std::string_view text) { return outputLines(text); }

}  // namespace

std::unique_ptr<base::KeyedMutex::Held> holdRebase(const Ctx& ctx, const std::string& folder) {
  auto p = gitPath(ctx, folder, std::string(RebaseFolder));
  return rebaseLocks().Hold(p ? *p : folder);
}

// Equal counts, together with erasing each named id from the set, rule out missing, foreign and
// repeated commits. For commits a1, b2, c3 and steps a1, a1, c3 the counts agree, but the second
// a1 is no longer in the set.
qm::Status checkSteps(const std::vector<std::string>& commits, const std::vector<RebaseStep>& steps) {
  if (steps.size() != commits.size())
    return Fail(api::Errorf(api::CodeInvalid, "the rebase names %d commits, and the branch has %d after the one it starts from",
                            static_cast<int64_t>(steps.size()), static_cast<int64_t>(commits.size())));
  std::set<std::string> left(commits.begin(), commits.end());
  bool kept = false;
  for (const RebaseStep& s : steps) {
    if (!left.erase(s.Commit))
      return Fail(invalid(
          "the rebase names a commit that is not on the branch after the one it starts from, or names one twice"));
    if (s.Action == "pick") {
    } else if (s.Action == "reword") {
      if (base::TrimSpace(s.Message).empty()) return Fail(invalid("a reworded commit needs a message"));
    } else if (s.Action == "drop") {
      if (!s.Message.empty()) return Fail(invalid("a dropped commit has no message"));
    } else if (s.Action == "squash" || s.Action == "fixup") {
      // Drops do not set kept, so a squash that follows only drops is refused: it has no commit to
      // join.
      if (!kept) return Fail(invalid("the first commit kept cannot be squashed or fixed up: there is none before it"));
      if (!s.Message.empty()) return Fail(invalid("the message of a squash goes on the commit it is squashed into"));
    } else {
      return Fail(invalid("not a rebase action: " + s.Action));
    }
    if (s.Action != "drop") kept = true;
  }
  return {};
}

// With --is-ancestor git exits with success when the upstream holds the commit, and each success
// counts one. A git failure therefore counts as not held.
std::pair<int64_t, std::string> onUpstream(const Ctx& ctx, const std::string& folder,
                                           const std::vector<std::string>& commits) {
  auto up = gitx::UpstreamOf(folder);
  if (!up || up->empty()) return {0, ""};
  int64_t n = 0;
  for (const auto& c : commits)
    if (gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", "--end-of-options", c, "refs/remotes/" + *up})) ++n;
  return {n, *up};
}

Result<std::string> messageOf(const Ctx& ctx, const std::string& folder, const std::string& commit) {
  return line(ctx, folder, {"log", "-1", "--no-show-signature", "--format=%B", "--end-of-options", commit});
}

std::string amendLine(const std::string& messageFile) {
  return "exec " + std::string(AmendCommand) + " '" + messageFile + "'";
}

// Steps pick A, squash B, pick C with a new message become pick A, fixup B, exec with message-1,
// pick C, exec with message-2. A drop does not end a group, so a squash after it still joins the
// earlier pick.
Result<std::string> writeTodo(const Ctx& ctx, const std::string& folder, const std::string& rebaseFolder,
                              const std::vector<RebaseStep>& steps) {
  std::string todo;
  const RebaseStep* pending = nullptr;
  std::vector<std::string> squashed;
  int counter = 0;
  // Closes the group of the pending pick with an exec line, so it must run after the group's
  // fixups are written and before the next pick. A message given in the step replaces the squashed
  // ones; without it the commit's own message and theirs are joined by blank lines. With neither,
  // nothing is amended.
  auto flush = [&]() -> qm::Status {
    if (!pending) return {};
    std::string text = pending->Message;
    if (text.empty()) {
      if (squashed.empty()) return {};
      auto own = messageOf(ctx, folder, pending->Commit);
      if (!own) return Fail(own.error());
      text = *own;
      for (const auto& m : squashed) text += "\n\n" + m;
    }
    std::string file = base::Join({rebaseFolder, "message-" + std::to_string(++counter)});
    if (auto r = writeNew(file, text); !r) return r;
    if (file.find_first_of("'\n\r") != std::string::npos)
      return Fail(invalid("the repository's folder name cannot be given to git in a rebase"));
    todo += amendLine(file) + "\n";
    return {};
  };
  for (const RebaseStep& s : steps) {
    if (s.Action == "drop") {
      todo += "drop " + s.Commit + "\n";
    } else if (s.Action == "fixup") {
      todo += "fixup " + s.Commit + "\n";
    } else if (s.Action == "squash") {
      auto m = messageOf(ctx, folder, s.Commit);
      if (!m) return Fail(m.error());
      squashed.push_back(std::move(*m));
      // Written as a fixup because the joined message is set by the exec line instead of by git.
      todo += "fixup " + s.Commit + "\n";
    } else {
      if (auto r = flush(); !r) return Fail(r.error());
      pending = &s;
      squashed.clear();
      todo += "pick " + s.Commit + "\n";
    }
  }
  if (auto r = flush(); !r) return Fail(r.error());
  std::string path = base::Join({rebaseFolder, "todo"});
  if (auto r = writeNew(path, todo); !r) return Fail(r.error());
  return path;
}

Result<std::vector<ConflictFile>> Rebase(const Ctx& ctx, const std::string& folder, const RebaseParams& p) {
  // Held until the return, so a second request compares its expected head only after this rebase
  // has ended or stopped.
  auto held = holdRebase(ctx, folder);
  if (auto r = startsOperation(ctx, folder); !r) return Fail(r.error());
  if (gitx::CurrentBranch(folder).empty())
    return Fail(api::CodedErr(api::CodeConflict, "check out a branch first: HEAD is detached"));
  auto head = line(ctx, folder, {"rev-parse", "--verify", "HEAD"});
  if (!head) return Fail(head.error());
  if (p.ExpectedHead.empty() || p.ExpectedHead != *head)
    return Fail(api::CodedErr(api::CodeConflict, "the branch has a new commit since the log was listed"));
  auto onto = commitOf(ctx, folder, p.Onto);
  if (!onto) return Fail(onto.error());
  if (!gitx::ReadOnly(ctx, folder, {"merge-base", "--is-ancestor", "--end-of-options", *onto, *head}))
    return Fail(invalid("the branch checked out does not hold that commit"));
  std::string range = *onto + ".." + *head;
  auto merges = line(ctx, folder, {"rev-list", "--merges", "--end-of-options", range});
  if (!merges) return Fail(merges.error());
  if (!merges->empty()) return Fail(invalid("a merge commit is among these commits; rebase them from a terminal"));
  auto listed = line(ctx, folder, {"rev-list", "--reverse", "--end-of-options", range});
  if (!listed) return Fail(listed.error());
  std::vector<std::string> commits = nonEmptyLines(*listed);
  if (auto r = checkSteps(commits, p.Steps); !r) return Fail(r.error());
  // The refusal carries the detail "rewrite", and a request with Rewrite set skips this check.
  if (!p.Rewrite) {
    auto [n, upstream] = onUpstream(ctx, folder, commits);
    if (n > 0)
      return Fail(api::CodedErr(
          api::CodeConflict,
          base::Sprintf("%d of these commits are on %s already: the rewritten branch can only replace it there by a force push",
                        n, upstream),
          "rewrite"));
  }
  auto own = gitPath(ctx, folder, std::string(RebaseFolder));
  if (!own) return Fail(own.error());
  // Clears the files of an earlier rebase, whose names writeNew would otherwise fail on. The
  // refusals above leave them in place.
  if (auto r = confine::RemoveTree(*own); !r) return Fail(r.error());
  if (auto r = base::MkdirAll(*own, 0700); !r) return Fail(r.error());
  auto todo = writeTodo(ctx, folder, *own, p.Steps);
  if (!todo) return Fail(todo.error());
  Args args{"-c", "merge.conflictStyle=diff3"};
  const Args& prefix = gitx::RebaseConfig();
  args.insert(args.end(), prefix.begin(), prefix.end());
  // Autosquash would let git reorder commits by their subjects, against the steps given. Commits
  // that become empty are kept, so the exec line after one does not amend the commit before it.
  for (const char* a : {"rebase", "--interactive", "--no-autosquash", "--empty=keep", "--end-of-options"})
    args.emplace_back(a);
  args.push_back(*onto);
  qm::Status r = gitx::WriteIndexWithTodo(folder, *todo, args);
  return stopped(ctx, folder, r ? Error{} : r.error());
}

}  // namespace qm::vcs
