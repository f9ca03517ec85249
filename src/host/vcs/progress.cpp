/*
 * Works out how far a stopped operation has come by reading git's state files, with a different
 * set for a rebase than for a cherry-pick or revert. Both paths fill one record, whose commit is
 * then looked up with git log to get the full id and the subject; if that fails, the commit is
 * cleared. Other operations, and a record with nothing in it, give no value.
 */
#include "host/vcs/progress.hpp"


#include "host/vcs/commits.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/operation.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {

constexpr size_t SmallFile = 4096;
constexpr size_t ListFile = 16 * 1024 * 1024;

int64_t number(const Ctx& ctx, const std::string& folder, const std::string& name) {
  auto t = readGitFile(ctx, folder, name, SmallFile);
  return t ? gitx::Decimal(base::TrimSpace(*t)) : 0;
}

}  // namespace

std::optional<OperationProgress> progress(const Ctx& ctx, const std::string& folder, const std::string& op) {
  OperationProgress p;
  if (op == "rebase") {
    p.Step = number(ctx, folder, "rebase-merge/msgnum");
    p.Total = number(ctx, folder, "rebase-merge/end");
    if (auto s = readGitFile(ctx, folder, "rebase-merge/stopped-sha", SmallFile)) p.Commit = base::TrimSpace(*s);
    if (p.Commit.empty()) {
      if (auto done = readGitFile(ctx, folder, "rebase-merge/done", ListFile)) {
        auto lines = outputLines(*done);
        // Walks back to the last line that is not blank, the step git took most recently; its
        // second field is the commit in a line such as "pick <id> subject".
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
          if (base::TrimSpace(*it).empty()) continue;
          auto f = gitx::Fields(*it);
          if (f.size() >= 2) p.Commit = f[1];
          break;
        }
      }
    }
    if (p.Total > 0) p.Left = std::max<int64_t>(0, p.Total - p.Step);
  } else if (op == "cherry-pick" || op == "revert") {
    const char* head = op == "revert" ? "REVERT_HEAD" : "CHERRY_PICK_HEAD";
    if (auto c = line(ctx, folder, {"rev-parse", "-q", "--verify", head})) p.Commit = *c;
    if (auto todo = readGitFile(ctx, folder, "sequencer/todo", ListFile)) {
      for (const auto& l : outputLines(*todo)) {
        auto f = gitx::Fields(l);
        if (f.size() < 2 || f[0].starts_with("#")) continue;
        // The list can still hold the commit stopped at, perhaps under a shortened id, so a prefix
        // match keeps it out of the count.
        if (!p.Commit.empty() && std::string_view(p.Commit).starts_with(f[1])) continue;
        ++p.Left;
      }
    }
  } else {
    return std::nullopt;
  }
  // The second field of a done line need not be a commit: an exec line that runs git gives "git".
  if (!commitID(p.Commit)) p.Commit.clear();
  if (!p.Commit.empty()) {
    auto out = gitx::ReadOnly(ctx, folder, {"log", "-1", "--format=%H%x00%s", p.Commit, "--"});
    if (!out) {
      p.Commit.clear();
    } else {
      std::string_view t = base::TrimSpace(*out);
      if (size_t nul = t.find('\0'); nul != std::string_view::npos) {
        p.Commit = t.substr(0, nul);
        p.Subject = t.substr(nul + 1);
      }
    }
  }
  if (p.Commit.empty() && p.Total == 0 && p.Left == 0) return std::nullopt;
  return p;
}

}  // namespace qm::vcs
