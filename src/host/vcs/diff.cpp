/*
 * Produces the patch of one changed file, or of a diff command built elsewhere, in a form small
 * enough to hand on. The file's status entry decides which git command is asked and with which
 * paths; the output then passes through one step that notes binary files, computes the version and
 * cuts the text. Output beyond the runner's limit is not an error to the caller but a truncated
 * result without text.
 */
#include "host/vcs/diff.hpp"

#include "host/files/access.hpp"
#include "host/vcs/args.hpp"
#include "host/vcs/log.hpp"
#include "host/vcs/status.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/diffone.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs {

namespace {
// git wrote too much to keep any of it.
DiffResult tooMuch() {
  DiffResult r;
  r.Truncated = true;
  return r;
}
}  // namespace

// The lock option belongs to git itself and must precede the subcommand; the extras come last, so
// a caller can append "--" and paths.
Args patchArgs(const std::string& subcommand, const Args& extra) {
  Args a{"--no-optional-locks", subcommand, "--patch"};
  a.insert(a.end(), diffArgs().begin(), diffArgs().end());
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The id of the empty tree depends on the repository's hash; a failed question counts as SHA-1.
std::string emptyTree(const Ctx& ctx, const std::string& folder) {
  auto out = gitx::ReadOnly(ctx, folder, {"rev-parse", "--show-object-format"});
  if (out && base::TrimSpace(*out) == "sha256") return std::string(EmptyTreeSHA256);
  return std::string(EmptyTreeSHA1);
}

kept cut(std::string_view text) {
  if (text.size() <= DiffTextCap) return {text, false};
  // The search starts at the last byte that fits, so the line break is kept within the cap: with a
  // cap of 10 and a break at 7, 8 bytes stay.
  size_t lf = text.rfind('\n', DiffTextCap - 1);
  if (lf != std::string_view::npos) return {text.substr(0, lf + 1), true};
  return {text.substr(0, gitx::charBoundary(text, DiffTextCap)), true};
}

std::string diffVersion(std::string_view text) { return files::Version(text).substr(0, 32); }

DiffResult diffResult(std::string_view text) {
  DiffResult r;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view l = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (l.starts_with("@@")) break;
    if (l.starts_with("Binary files ")) r.Binary = true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  kept k = cut(text);
  r.Diff = std::string(k.text);
  r.Truncated = k.cut;
  // Taken from the whole text, not the cut one, so a change beyond the cut still gives another
  // version.
  if (!text.empty()) r.Version = diffVersion(text);
  return r;
}

Result<DiffResult> readDiff(const Ctx& ctx, const std::string& folder, const Args& args) {
  auto out = gitx::ReadOnlyCapped(ctx, folder, DiffOutputCap, args);
  if (!out) {
    if (out.error() == gitx::errOverLimit()) return tooMuch();
    return Fail(gitFailed(out.error()));
  }
  return diffResult(*out);
}

Result<std::string> diffText(const Ctx& ctx, const std::string& folder, const std::string& path, diffKind kind) {
  if (auto r = checkPath(path); !r) return Fail(r.error());
  auto status = Status(ctx, "", folder);
  if (!status) return Fail(status.error());
  const Change* change = nullptr;
  for (const auto& c : status->Changes)
    if (c.Path == path) {
      change = &c;
      break;
    }
  // A path without a change has an empty diff, not an error.
  if (!change) return std::string();
  if (kind != diffKind::staged)
    if (auto r = notStateFile(folder, path); !r) return Fail(r.error());
  // An untracked file is in neither the index nor HEAD, so the commands below would show nothing
  // for it.
  if (change->Index == "?") {
    if (kind == diffKind::staged) return std::string();
    auto d = gitx::Diff(folder, path);
    if (!d) return Fail(gitFailed(d.error()));
    return std::move(*d);
  }
  Args a;
  switch (kind) {
    case diffKind::staged: a = patchArgs("diff", {"--cached"}); break;
    case diffKind::unstaged: a = patchArgs("diff-files", {}); break;
    case diffKind::head:
      // Before the first commit there is no HEAD to compare with; against the empty tree every
      // line shows as added.
      a = patchArgs("diff-index", {status->Head.empty() ? emptyTree(ctx, folder) : std::string("HEAD")});
      break;
  }
  a.push_back("--");
  a.push_back(":(literal)" + path);
  // With the new name alone git would show a renamed file as wholly added.
  if (kind != diffKind::unstaged && !change->From.empty()) a.push_back(":(literal)" + change->From);
  auto out = gitx::ReadOnlyCapped(ctx, folder, DiffOutputCap, a);
  if (!out) {
    // Passed on unchanged, because Diff recognises it by comparison.
    if (out.error() == gitx::errOverLimit()) return Fail(out.error());
    return Fail(gitFailed(out.error()));
  }
  return std::move(*out);
}

Result<DiffResult> Diff(const Ctx& ctx, const std::string& folder, const std::string& path, diffKind kind) {
  auto text = diffText(ctx, folder, path, kind);
  if (!text) {
    if (text.error() == gitx::errOverLimit()) return tooMuch();
    return Fail(text.error());
  }
  return diffResult(*text);
}

}  // namespace qm::vcs
