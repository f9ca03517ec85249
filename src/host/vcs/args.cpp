/*
 * Builds git argument lists from one shared base and runs the capped branch diff. Each fixed list
 * is a static made on first use and returned by const reference, so callers copy it before adding
 * a range, "--" and paths, in that order.
 */
#include "host/vcs/args.hpp"

#include "lib/gitx/run.hpp"

namespace qm::vcs {

namespace {
Args with(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}
}  // namespace

const Args& baseDiffArgs() {
  static const Args a{"--no-color", "--no-ext-diff", "--no-textconv", "--find-renames"};
  return a;
}

const Args& diffArgs() {
  // Fixed prefixes keep a user's diff.noprefix or diff.mnemonicPrefix from changing the patch
  // headers.
  static const Args a = with(baseDiffArgs(), {"--ignore-submodules=dirty", "--src-prefix=a/", "--dst-prefix=b/",
                                              "--relative"});
  return a;
}

const Args& wholeDiffArgs() {
  // "-c" and "--no-optional-locks" are options of git itself and must come before the subcommand.
  static const Args a = with(with({"-c", "diff.relative=false", "--no-optional-locks", "diff"}, baseDiffArgs()),
                             {"--full-index"});
  return a;
}

const Args& wholeDiffIndexArgs() {
  static const Args a = with(with({"-c", "diff.relative=false", "--no-optional-locks", "diff-index"}, baseDiffArgs()),
                             {"--full-index"});
  return a;
}

const Args& logArgs() {
  static const Args a{"--no-optional-locks", "log", "--no-color", "--no-show-signature"};
  return a;
}

Args statArgs(const Args& args, const std::string& range, const Args& extra) {
  // --no-renames follows the base list's --find-renames, and git takes the later one.
  Args a = with(args, {"--numstat", "--no-renames"});
  a = with(std::move(a), extra);
  a.push_back(range);
  a.push_back("--");
  return a;
}

Result<cutText> branchDiff(const Ctx& ctx, const std::string& folder, const std::string& range, int64_t cap,
                           const std::vector<std::string>& paths) {
  Args a = wholeDiffArgs();
  a.push_back(range);
  a.push_back("--");
  // Paths count from the repository's top even when folder lies below it, and a "*" in a name
  // matches only itself.
  for (const auto& p : paths) a.push_back(":(top,literal)" + p);
  auto out = gitx::ReadOnlyCapped(ctx, folder, cap, a);
  if (!out) {
    if (out.error() == gitx::errOverLimit()) return cutText{{}, true};
    return Fail(gitFailed(out.error()));
  }
  return cutText{std::move(*out), false};
}

}  // namespace qm::vcs
