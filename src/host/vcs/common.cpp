/*
 * Holds the ground the git operations share: asking git where a folder stands, turning git's
 * failures into coded errors, and checking paths. Questions go through repoAsking or line, and
 * their failures through gitFailed, which looks for a known cause in git's output before it falls
 * back to a general error. repoAsking and at rely on git answering in the order of the arguments,
 * so the arguments and the reading of the lines must change together. No state is kept between
 * calls.
 */
#include "host/vcs/common.hpp"

#include "host/api/errors.hpp"
#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "lib/base/path.hpp"
#include "lib/store/store.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"
#include "lib/sysproc/sysproc.hpp"

namespace qm::vcs {

namespace {

constexpr int DetailLines = 20;

// git's words trimmed and cut to their first lines.
std::string detailOf(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  std::string out;
  int n = 0;
  for (std::string_view l : gitx::Split(t, '\n')) {
    if (n == DetailLines) break;
    if (n++ > 0) out += '\n';
    out += l;
  }
  return out;
}

constexpr std::string_view Dubious = "detected dubious ownership in repository at";

// A failure to ask git that tells nothing of whether the folder is in a
// repository: git could not start, or refused a repository of another user.
bool noAnswer(const Error& err) {
  // An exit error means that git did start and finish, so a shortage of open files counts only
  // when there is none.
  return (sysproc::TooManyOpen(err) && !base::As<base::ExitError>(err)) ||
         gitx::Contains(gitx::ErrorOutput(err), Dubious);
}

// git's words for a file it could not write without saying why ("couldn't
// write '<path>'", a ref): true when that file's disk has next to no room left.
constexpr uint64_t NoRoom = 64 * 1024;
// Goes through all lines, as git may print others around the one that names the file. A relative
// path is skipped, because the folder it starts from is not known here.
bool writeWithoutRoom(std::string_view output) {
  for (std::string_view l : gitx::Split(output, '\n')) {
    constexpr std::string_view words = "couldn't write ";
    size_t at = l.find(words);
    if (at == std::string_view::npos) continue;
    // The search starts after the words, since the apostrophe in "couldn't" would otherwise be
    // taken for the opening quote.
    std::string path = quoted(l.substr(at + words.size()));
    if (!base::IsAbs(path)) continue;
    // Asks about the folder, as the file itself may never have been created.
    auto free = store::Free(base::Dir(path));
    if (free && *free < NoRoom) return true;
  }
  return false;
}

// Windows ignores dots and spaces at the end of a name, so ".git. " would reach the same folder
// there. They are stripped before comparing, and case is ignored: ".GIT" matches, ".gitignore"
// does not.
bool dotGit(std::string_view seg) {
  while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
  return seg.size() == 4 && base::LowerASCII(seg) == ".git";
}

}  // namespace

bool noSpace(std::string_view output) { return gitx::NoSpace(output); }

// Single quotes are tried over the whole line before double ones. An empty or unclosed pair moves
// on to the next kind, and without a usable pair the result is empty.
std::string quoted(std::string_view line) {
  for (char q : {'\'', '"'}) {
    size_t a = line.find(q);
    if (a == std::string_view::npos) continue;
    size_t b = line.find(q, a + 1);
    if (b == std::string_view::npos || b == a + 1) continue;
    return std::string(line.substr(a + 1, b - a - 1));
  }
  return {};
}

denied deniedPath(std::string_view output) {
  for (std::string_view l : gitx::Split(output, '\n'))
    if (gitx::Contains(l, "Permission denied")) return {vcs::quoted(l), true};
  return {};
}

// The first match wins, so the order of the tests matters: an error that already has a code passes
// through unchanged, and a full or read-only disk is reported ahead of locks and permissions.
// Where git's words were read, their first lines go along as the detail.
Error gitFailed(const Error& err) {
  if (!err) return {};
  if (api::AsCoded(err)) return err;
  if (api::DiskFull(err)) return api::CodedErr(api::CodeUnavailable, MsgDiskFull);
  if (api::ReadOnly(err)) return api::CodedErr(api::CodeUnavailable, MsgReadOnlyDisk);
  std::string output = gitx::ErrorOutput(err);
  std::string detail = detailOf(output);
  if (noSpace(output) || writeWithoutRoom(output)) return api::CodedErr(api::CodeUnavailable, MsgDiskFull, detail);
  if (gitx::Contains(output, "Read-only file system")) return api::CodedErr(api::CodeUnavailable, MsgReadOnlyDisk, detail);
  if (sysproc::TooManyOpen(err) && !base::As<base::ExitError>(err))
    return api::CodedErr(api::CodeUnavailable, sysproc::TooManyOpenSentence("git"), detail);
  if (size_t at = output.find(Dubious); at != std::string::npos) {
    std::string_view rest = std::string_view(output).substr(at);
    // Only the rest of the line with the complaint is searched, so a quoted text on a later line
    // cannot be mistaken for the repository.
    std::string repo = quoted(rest.substr(0, rest.find('\n')));
    if (repo.empty()) repo = "this repository";
    return api::CodedErr(api::CodeGit,
                         "git will not work in " + repo +
                             ": the repository belongs to another user. If you trust it, run \"git config --global "
                             "--add safe.directory " + repo + "\" in a terminal, then try again.",
                         detail);
  }
  // A write that met another git's lock (or one left behind) names it.
  if (std::string lock = gitx::lockInWords("", output); base::IsAbs(lock))
    return api::CodedErr(api::CodeGit, gitx::lockHeldError(lock).Text(), detail);
  // The path can be empty although the line was found, when git quoted no name. The general
  // sentence below covers that case.
  if (denied d = deniedPath(output); d.found) {
    if (!d.path.empty())
      return api::CodedErr(api::CodeGit, "git was not allowed to use " + d.path + ". Check its permissions, then try again.",
                           detail);
    return api::CodedErr(api::CodeGit,
                         "git was not allowed to use a file of the repository. Check the permissions of its files "
                         "and .git folder, then try again.",
                         detail);
  }
  return api::CodedErr(api::CodeGit, api::Plain(err), detail);
}

// An empty error means that git did answer, even if with a failure, and that the caller may read
// that failure as an answer.
Error unanswered(const Error& err) {
  if (err && gitx::Unanswered(err)) return gitFailed(err);
  return {};
}

// Empty lines are kept because the position of a line tells which question it answers. A carriage
// return is dropped only right before a line feed, so one inside a folder's name survives.
std::vector<std::string> answerLines(std::string_view out) {
  std::string text;
  text.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    text += out[i];
  }
  std::vector<std::string> lines;
  for (std::string_view l : gitx::Split(text, '\n')) lines.emplace_back(l);
  return lines;
}

Result<standing> repoAsking(const Ctx& ctx, const std::string& folder, const Args& questions) {
  // The answers come one per line in this order: the first is "true" or "false", the second the
  // prefix, which is empty at the top of the checkout, and from the third on those to the caller's
  // questions.
  Args args{"rev-parse", "--is-inside-work-tree", "--show-prefix"};
  args.insert(args.end(), questions.begin(), questions.end());
  auto out = gitx::ReadOnly(ctx, folder, args);
  if (!out) {
    // Ask once more without the caller's say, to tell "no repository" from a failure.
    auto root = gitx::Root(folder);
    // The folder does have a repository, so the first failure is the one to report.
    if (root) return Fail(gitFailed(out.error()));
    if (noAnswer(root.error())) return Fail(gitFailed(root.error()));
    return Fail(notARepo(folder));
  }
  std::vector<std::string> lines = answerLines(*out);
  // git says "false" inside a .git folder or a bare repository, where there are no files to work
  // on.
  if (base::TrimSpace(lines[0]) != "true")
    return Fail(api::CodedErr(api::CodeNotFound, MsgNotWorkTree, {}, api::ReasonNotRepo));
  standing s;
  if (lines.size() > 1) s.prefix = lines[1];
  if (lines.size() > 2) s.answers.assign(lines.begin() + 2, lines.end());
  return s;
}

Error notARepo(const std::string& folder) {
  std::vector<std::string> wts = files::LinkedWorktrees(folder);
  if (wts.empty()) return api::CodedErr(api::CodeNotFound, MsgNotRepo, {}, api::ReasonNotRepo);
  if (wts.size() == 1) return api::CodedErr(api::CodeNotFound, "this folder holds a worktree of " + wts[0] + ": open it");
  std::string all;
  // Joins all names but the last, which the sentence adds after "and": three worktrees read "a, b
  // and c".
  for (size_t i = 0; i + 1 < wts.size(); ++i) all += (i ? ", " : "") + wts[i];
  return api::CodedErr(api::CodeNotFound,
                       "this folder holds a worktree of each of " + all + " and " + wts.back() + ": open one of them");
}

Result<std::string> line(const Ctx& ctx, const std::string& folder, const Args& args) {
  auto out = gitx::ReadOnly(ctx, folder, args);
  if (!out) return Fail(gitFailed(out.error()));
  return std::string(base::TrimSpace(*out));
}

Result<position> at(const Ctx& ctx, const std::string& folder) {
  // With --verify, git fails when HEAD has no commit yet, so this returns an error on a branch
  // without commits.
  auto s = repoAsking(ctx, folder, {"--git-common-dir", "--verify", "HEAD"});
  if (!s) return Fail(s.error());
  position p;
  p.prefix = s->prefix;
  if (s->answers.size() > 1) p.head = std::string(base::TrimSpace(s->answers[1]));
  if (p.head.empty()) return Fail(api::CodedErr(api::CodeGit, "git did not say which commit this checkout is on"));
  // A head was found above, so there are at least two answers and reading the first is in range.
  // git may give this folder relative to where it ran, hence the folder as the base.
  if (auto c = gitx::CommonDirFrom(folder, s->answers[0])) p.common = *c;
  // This fails when HEAD is detached, and the branch then stays empty. That is no error for the
  // caller.
  if (auto b = line(ctx, folder, {"symbolic-ref", "--quiet", "--short", "HEAD"})) p.branch = *b;
  return p;
}

void BeforeChanging(const Ctx& ctx) {
  // The context may carry no function at all or an empty one, and both mean there is nothing to
  // wait for. The call runs on the caller's thread, so it has finished when this returns.
  if (auto wait = ctx.Value<BaselinesKey>(); wait && *wait) (*wait)();
}

qm::Status checkPath(std::string_view path) {
  std::string p(path);
  if (files::NotUTF8(path)) return Fail(api::CodedErr(api::CodeInvalid, MsgNotUTF8));
  if (path.find('\\') != std::string_view::npos)
    return Fail(
        api::CodedErr(api::CodeInvalid, "Quillmere cannot work on a file whose name has a backslash in it: " + p));
  auto refuse = [&] { return Fail(api::CodedErr(api::CodeInvalid, "not a path inside the checkout: " + p)); };
  // Has to come before the slash test below, which reads the last character and needs a path that
  // is not empty.
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') return refuse();
  std::string_view body = path;
  // One slash at the end is allowed, as in "dir/". "dir//" still has one after this, differs from
  // its cleaned form "dir" and is refused.
  if (body.back() == '/') body.remove_suffix(1);
  std::string clean = base::Clean(body);
  // A path must already be in its cleaned form, so "a/../b" and "./a" are refused rather than
  // rewritten. A leading ".." survives the cleaning and needs its own test.
  if (clean != body || clean == "." || clean == ".." || clean.starts_with("../")) return refuse();
  // Looks at each part of the path, so "sub/.git/config" is refused as well as a .git at the top.
  for (std::string_view seg : gitx::Split(body, '/'))
    if (dotGit(seg)) return refuse();
  return {};
}

// Drops empty lines, unlike answerLines, so it suits plain lists but not answers told apart by
// their position.
std::vector<std::string> outputLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view l : gitx::Split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

}  // namespace qm::vcs
