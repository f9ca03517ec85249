/*
 * Tells which git operation is under way in a checkout and guards the commands that write to it. A
 * table of git's state files is turned into rev-parse arguments, and operationFrom matches the
 * answers back to the rows by position, so questions and table must keep the same order. writing
 * joins that answer with the config check; startsOperation then refuses when something is under
 * way, and underWay when nothing is. The remaining functions find and read files in git's own
 * folder.
 */
#include "host/vcs/operation.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "host/api/errors.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/text.hpp"
#include "lib/store/store.hpp"

namespace qm::vcs {

namespace {

constexpr size_t MergeMessageCap = 64 * 1024;

// Git may answer relative to the folder it was asked in: for /w/app, ".git/MERGE_HEAD" becomes
// /w/app/.git/MERGE_HEAD. Empty and absolute answers stay as they are.
std::string fromFolder(const std::string& folder, std::string_view answer) {
  std::string a(base::TrimSpace(answer));
  if (a.empty() || base::IsAbs(a)) return a;
  return base::Join({folder, a});
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

qm::Status configAllows(const Ctx& ctx, const std::string& folder) {
  if (auto c = gitx::UnsafeWriteConfig(ctx, folder); !c) return Fail(gitFailed(c.error()));
  return {};
}

}  // namespace

const std::vector<operationRow>& operations() {
  // The first match wins. Rebase comes first because a stopped rebase can also leave a
  // CHERRY_PICK_HEAD. The flag marks the names that git may keep as refs.
  static const std::vector<operationRow> rows{
      {"rebase", "rebase-merge", false},          {"rebase", "rebase-apply", false},
      {"merge", "MERGE_HEAD", true},              {"cherry-pick", "CHERRY_PICK_HEAD", true},
      {"revert", "REVERT_HEAD", true},            {"bisect", "BISECT_START", false},
  };
  return rows;
}

const Args& operationQuestions() {
  static const Args q = [] {
    // The common folder is answer 0 and row i is answer i + 1, so six rows make 13 arguments and
    // seven answers.
    Args a{"--git-common-dir"};
    for (const auto& r : operations()) {
      a.push_back("--git-path");
      a.emplace_back(r.gitPath);
    }
    return a;
  }();
  return q;
}

std::string operationFrom(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& answers) {
  const auto& rows = operations();
  // Too few answers cannot be matched to rows, so they read as nothing under way.
  if (answers.size() < rows.size() + 1) return {};
  std::string common = fromFolder(folder, answers[0]);
  bool reftable = !common.empty() && exists(base::Join({common, "reftable"}));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (exists(fromFolder(folder, answers[i + 1]))) return std::string(rows[i].operation);
    // With the reftable format a ref need not be a file, so git itself is asked, but only after
    // the file was not found.
    if (rows[i].verifiedAsRef && reftable &&
        gitx::ReadOnly(ctx, folder, {"rev-parse", "-q", "--verify", std::string(rows[i].gitPath)}))
      return std::string(rows[i].operation);
  }
  return {};
}

std::string operation(const Ctx& ctx, const std::string& folder) {
  Args a{"rev-parse"};
  a.insert(a.end(), operationQuestions().begin(), operationQuestions().end());
  auto out = gitx::ReadOnly(ctx, folder, a);
  // A failed question also reads as no operation; writing reports such a failure instead.
  if (!out) return {};
  return operationFrom(ctx, folder, answerLines(*out));
}

Result<writeGuard> writing(const Ctx& ctx, const std::string& folder) {
  // The operation's questions go along with the repository check, so its answers are ready for
  // operationFrom below.
  auto s = repoAsking(ctx, folder, operationQuestions());
  if (!s) return Fail(s.error());
  if (auto c = configAllows(ctx, folder); !c) return Fail(c.error());
  return writeGuard{s->prefix, operationFrom(ctx, folder, s->answers)};
}

Result<std::string> startsOperation(const Ctx& ctx, const std::string& folder) {
  auto w = writing(ctx, folder);
  if (!w) return Fail(w.error());
  if (!w->operation.empty())
    return Fail(api::CodedErr(api::CodeConflict, "a " + w->operation + " is under way; continue it or abort it first"));
  return w->prefix;
}

Result<std::string> underWay(const Ctx& ctx, const std::string& folder, std::string_view verb) {
  auto w = writing(ctx, folder);
  if (!w) return Fail(w.error());
  if (w->operation.empty())
    return Fail(api::CodedErr(api::CodeConflict, "nothing is under way to " + std::string(verb)));
  return w->operation;
}

// Unlike writing, this does not look for an operation under way.
qm::Status writesFiles(const Ctx& ctx, const std::string& folder) {
  if (auto s = repoAsking(ctx, folder, {}); !s) return Fail(s.error());
  return configAllows(ctx, folder);
}

Result<std::string> gitPath(const Ctx& ctx, const std::string& folder, const std::string& name) {
  auto p = line(ctx, folder, {"rev-parse", "--git-path", name});
  if (!p) return Fail(p.error());
  return fromFolder(folder, *p);
}

bool gitPathExists(const Ctx& ctx, const std::string& folder, const std::string& name) {
  auto p = gitPath(ctx, folder, name);
  // Git names a path whether or not the file exists, so that is checked separately.
  return p && exists(*p);
}

Result<std::string> readGitFile(const Ctx& ctx, const std::string& folder, const std::string& name, size_t cap) {
  auto p = gitPath(ctx, folder, name);
  if (!p) return Fail(p.error());
  // The store's read waits for nothing: a FIFO in place of git's file is refused.
  auto text = store::ReadCapped(*p, cap);
  if (!text) {
    if (base::Is(text.error(), store::ErrTooLarge()))
      return Fail(api::Errorf(api::CodeConflict, "git's %s is larger than Quillmere reads; finish this in a terminal",
                              name));
    if (base::Is(text.error(), store::ErrNotRegular()) || base::HasErrno(text.error(), EISDIR))
      return Fail(api::Errorf(api::CodeConflict, "git's %s is not a plain file; finish this in a terminal", name));
    return Fail(text.error());
  }
  // A missing file is turned into an ordinary open error, so callers handle a single kind of
  // failure.
  if (!*text) return Fail(base::PathErr("open", *p, ENOENT));
  return std::move(**text);
}

std::string mergeMessage(const Ctx& ctx, const std::string& folder) {
  auto text = readGitFile(ctx, folder, "MERGE_MSG", MergeMessageCap);
  // Any failure, also a message over the cap, gives an empty message.
  if (!text) return {};
  std::string kept;
  for (const auto& l : answerLines(*text)) {
    // Drops git's comment lines, such as "# Conflicts:" and the file names under it.
    if (l.starts_with("#")) continue;
    kept += l;
    kept += '\n';
  }
  return std::string(base::TrimSpace(kept));
}

std::string lockFrom(const std::string& folder, const std::vector<std::string>& answers) {
  // The index is valid only with at least LockAnswer + 1 answers; with fewer the path is empty.
  if (answers.size() <= LockAnswer) return {};
  return fromFolder(folder, answers[LockAnswer]);
}

}  // namespace qm::vcs
