#include "host/vcs/resume.hpp"

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/vcs/bisect.hpp"
#include "host/vcs/conflicts.hpp"
#include "host/vcs/operation.hpp"
#include "host/vcs/rebase.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

// The limit handed to each read of git's saved files: 16 MiB, or 16777216 bytes.
constexpr size_t SavedCap = 16 * 1048576;

// The configuration arguments have to stand before the subcommand, where git takes them as its own
// options.
Args rebaseWith(std::string_view word) {
  Args a = gitx::RebaseConfig();
  a.push_back("rebase");
  a.emplace_back(word);
  return a;
}

// git's file as text; a missing one is empty.
Result<std::string> savedFile(const Ctx& ctx, const std::string& folder, const std::string& name) {
  // A file that does not exist means git saved nothing to check. Any other failure is passed on,
  // so a list that could not be read stops the resumption instead of counting as empty.
  auto text = readGitFile(ctx, folder, name, SavedCap);
  if (!text) {
    if (base::HasErrno(text.error(), ENOENT)) return std::string();
    return Fail(text.error());
  }
  return std::move(*text);
}

// With no blank in the line the search gives npos and the whole line is the word: "break" stays
// "break", and "exec touch marker" gives "exec".
std::string firstField(std::string_view line) {
  size_t end = line.find_first_of(" \t");
  return std::string(line.substr(0, end));
}

// A rebase's skip and continue wait for a rebase being prepared in the checkout.
std::unique_ptr<base::KeyedMutex::Held> holdIfRebase(const Ctx& ctx, const std::string& folder,
                                                     std::string_view operation) {
  // Other operations get a null holder and take no lock.
  if (operation != "rebase") return nullptr;
  return holdRebase(ctx, folder);
}

}  // namespace

// The operation's name doubles as git's subcommand for merge, cherry-pick and revert. Anything
// else gets two empty lists, so callers deal with a bisect before they use the answer.
resumeCommands resumeFor(std::string_view operation) {
  if (operation == "rebase") return {rebaseWith("--continue"), {"rebase", "--abort"}};
  if (operation == "merge" || operation == "cherry-pick" || operation == "revert") {
    std::string op(operation);
    return {{op, "--continue"}, {op, "--abort"}};
  }
  return {};
}

qm::Status Abort(const Ctx& ctx, const std::string& folder) {
  auto op = underWay(ctx, folder, "abort");
  if (!op) return Fail(op.error());
  Args args;
  if (*op == "bisect") {
    if (auto r = bisectRunsNoHook(ctx, folder); !r) return Fail(r.error());
    auto start = bisectStartPoint(ctx, folder);
    if (!start) return Fail(start.error());
    // The start point is read before the reset and named to git, so the checkout returns to that
    // commit or branch.
    args = {"bisect", "reset", *start};
  } else {
    args = resumeFor(*op).abort;
  }
  auto held = holdIfRebase(ctx, folder, *op);
  if (auto r = gitx::WriteIndex(folder, "", args); !r) return Fail(gitFailed(r.error()));
  return {};
}

Result<std::vector<ConflictFile>> Continue(const Ctx& ctx, const std::string& folder) {
  auto op = underWay(ctx, folder, "continue");
  if (!op) return Fail(op.error());
  if (*op == "bisect")
    return Fail(api::CodedErr(api::CodeConflict, "a bisect goes on by marking commits good or bad"));
  auto held = holdIfRebase(ctx, folder, *op);
  auto files = Conflicts(ctx, folder);
  if (!files) return Fail(files.error());
  // Refuses while one file is still in conflict and names the first; the caller meets the others
  // one at a time.
  if (!files->empty())
    return Fail(api::CodedErr(api::CodeConflict, files->front().Path + " has an unresolved conflict"));
  if (auto r = checkResume(ctx, folder, *op); !r) return Fail(r.error());
  return mayConflict(ctx, folder, resumeFor(*op).next);
}

// Unresolved files do not stop a skip, since the commit they belong to is dropped. A merge has no
// single commit to drop and is refused, and so is a bisect.
Result<std::vector<ConflictFile>> Skip(const Ctx& ctx, const std::string& folder) {
  auto op = underWay(ctx, folder, "skip");
  if (!op) return Fail(op.error());
  Args args;
  if (*op == "rebase")
    args = rebaseWith("--skip");
  else if (*op == "cherry-pick" || *op == "revert")
    args = {*op, "--skip"};
  else
    return Fail(api::CodedErr(api::CodeConflict, "a " + *op + " has no commit to skip; continue it or abort it"));
  auto held = holdIfRebase(ctx, folder, *op);
  if (auto r = checkResume(ctx, folder, *op); !r) return Fail(r.error());
  return mayConflict(ctx, folder, args);
}

qm::Status checkResume(const Ctx& ctx, const std::string& folder, std::string_view operation) {
  if (auto r = checkTodo(ctx, folder, operation); !r) return r;
  return checkStrategy(ctx, folder, operation);
}

qm::Status checkTodo(const Ctx& ctx, const std::string& folder, std::string_view operation) {
  std::string name;
  if (operation == "rebase")
    name = "rebase-merge/git-rebase-todo";
  else if (operation == "cherry-pick" || operation == "revert")
    name = "sequencer/todo";
  else
    return {};
  auto todo = savedFile(ctx, folder, name);
  if (!todo) return Fail(todo.error());
  // A missing or empty list has no command in it, so the rebase folder is not looked up.
  if (todo->empty()) return {};
  auto own = gitPath(ctx, folder, std::string(RebaseFolder));
  if (!own) return Fail(own.error());
  for (const std::string& raw : answerLines(*todo)) {
    std::string_view l = base::TrimSpace(raw);
    if (l.empty()) continue;
    std::string word = firstField(l);
    // Both spellings of the command count, and the line was trimmed first, so leading blanks do
    // not hide one. The host's own amend lines are let through.
    if ((word == "exec" || word == "x") && !hostAmend(l, *own)) {
      // Keeps the message short: a line of 260 bytes is shown as its first 200 and three dots.
      std::string shown(l.substr(0, std::min<size_t>(l.size(), 200)));
      if (l.size() > 200) shown += "...";
      return Fail(api::Errorf(api::CodeConflict,
                              "the %s's todo list runs a command Quillmere did not write: %q. Abort it, or continue "
                              "it from a terminal if you trust it",
                              std::string(operation), shown));
    }
  }
  return {};
}

qm::Status checkStrategy(const Ctx& ctx, const std::string& folder, std::string_view operation) {
  std::vector<std::string> strategies;
  if (operation == "rebase") {
    auto s = savedFile(ctx, folder, "rebase-merge/strategy");
    if (!s) return Fail(s.error());
    // The rebase's file holds one name, whereas the options of a cherry-pick or revert can name
    // several, and each of them is checked.
    if (!base::TrimSpace(*s).empty()) strategies.push_back(*s);
  } else if (operation == "cherry-pick" || operation == "revert") {
    auto s = savedFile(ctx, folder, "sequencer/opts");
    if (!s) return Fail(s.error());
    // Takes the rest of the line after the equals sign, in any letter case. "strategy = ours"
    // gives "ours", while "strategy-option = x" does not match, because a hyphen follows the word.
    static const re2::RE2 pattern(R"((?im)\bstrategy[ \t]*=[ \t]*([^\r\n]*))");
    re2::StringPiece in(*s);
    std::string found;
    while (re2::RE2::FindAndConsume(&in, pattern, &found)) strategies.push_back(found);
  }
  static const std::vector<std::string_view> own{"ort", "recursive", "resolve", "octopus", "ours", "subtree"};
  for (const std::string& s : strategies) {
    // The names are compared exactly once the blanks and line end are trimmed. An empty value in
    // the options file is on no list either, so it is refused too.
    std::string_view name = base::TrimSpace(s);
    if (std::find(own.begin(), own.end(), name) == own.end())
      return Fail(api::Errorf(api::CodeConflict,
                              "the %s was saved with the merge strategy %q, which is not one of git's own, and git "
                              "would run it as a program. Abort it, or continue it from a terminal if you trust it",
                              std::string(operation), s));
  }
  return {};
}

bool hostAmend(std::string_view line, const std::string& folder) {
  // The whole line must match, so text after the closing quote, such as "; touch marker", fails,
  // and the path itself cannot contain a quote.
  static const re2::RE2 pattern("^(?:exec|x) " + re2::RE2::QuoteMeta(AmendCommand) + " '([^']+)'$");
  std::string path;
  if (!re2::RE2::FullMatch(line, pattern, &path)) return false;
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  static const re2::RE2 message("^message-[0-9]+$");
  if (!re2::RE2::FullMatch(last, message)) return false;
  // Rebuilding the path from the folder and the last name and comparing it with the original
  // rejects detours: for "/../message-1" the last name fits the pattern, but the rebuilt path
  // lacks the "..".
  return base::Join({folder, std::string(last)}) == path;
}

}  // namespace qm::vcs
