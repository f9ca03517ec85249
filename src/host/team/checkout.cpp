/*
 * Reads from git what was changed in a folder since a base commit, and hashes single files so that
 * a change in them can be noticed. Git runs through the read-only calls of gitx. Changes collects
 * branch, commits and files and goes on after a failed listing, so its result can be partial with
 * the first error beside it. For a folder holding several repositories, setChanges asks each one
 * in turn and merges the answers under the repository's name.
 */
#include "host/team/checkout.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "lib/base/fd.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/store/store.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"

namespace qm::team {

namespace {

// One listing: the output split at sep, pieces trimmed when asked, empty ones
// dropped, the first 200 kept. Output past 4 MiB gives nothing and no error;
// any other failure gives nothing and becomes err when none was noted.
std::vector<std::string> listing(const Ctx& ctx, const std::string& folder, const gitx::Args& args, char sep,
                                 bool trim, Error& err) {
  auto out = gitx::ReadOnlyInput(ctx, folder, "", MaxListing, args);
  if (!out) {
    if (out.error() != gitx::errOverLimit() && !err) err = out.error();
    return {};
  }
  std::vector<std::string> pieces;
  std::string_view rest = *out;
  // Only pieces that are kept count towards the cap; empty ones do not use it up.
  while (!rest.empty() && pieces.size() < MaxListed) {
    size_t at = rest.find(sep);
    std::string_view piece = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (trim) piece = base::TrimSpace(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

// The path of a numstat record: the third of exactly three tab-separated
// fields (cut at the first two tabs), when not empty.
std::optional<std::string> numstatPath(std::string_view rec) {
  // "3\t1\tsrc/a.cpp" gives "src/a.cpp". Any later tab stays in the path, since -z output leaves
  // names unquoted.
  size_t a = rec.find('\t');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rec.find('\t', a + 1);
  if (b == std::string_view::npos || b + 1 >= rec.size()) return std::nullopt;
  return std::string(rec.substr(b + 1));
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Ends the digest, so nothing more can be added to the context afterwards. SHA-256 gives 32 bytes,
// hence 64 hex digits.
std::string hexOf(EVP_MD_CTX* c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  return base::Hex(md, len);
}

}  // namespace

// Errors that Unanswered picks out are passed on. Any other failure reads as no commit and gives
// "", which Changes and setChanges take as having no base.
Result<std::string> Git::Head(const Ctx& ctx, const std::string& folder) {
  auto out = gitx::ReadOnly(ctx, folder, {"rev-parse", "HEAD"});
  if (!out) {
    if (gitx::Unanswered(out.error())) return Fail(out.error());
    return std::string();
  }
  return std::string(base::TrimSpace(*out));
}

Listed Git::Changes(const Ctx& ctx, const std::string& folder, const std::string& base) {
  Listed r;
  // Without a commit git cannot name the branch: that is no failure to read
  // what changed.
  Error unnamed;
  auto branch = listing(ctx, folder, {"rev-parse", "--abbrev-ref", "HEAD"}, '\n', true, base.empty() ? unnamed : r.err);
  // On a detached HEAD git prints "HEAD", and that is then the branch shown.
  if (!branch.empty()) r.branch = branch.front();
  if (!base.empty()) {
    r.commits = listing(ctx, folder, {"log", "--no-show-signature", "--format=%h %s", base + "..HEAD", "--"}, '\n',
                        true, r.err);
    // A filter that runs a program would run on the working tree: compare the
    // commits only.
    bool safe = bool(gitx::unsafeConfig(ctx, folder, gitx::ReadPattern));
    // diff-index compares base with the working tree, so uncommitted edits count; the other form
    // sees commits only. Without rename detection every record holds a single path, which
    // numstatPath needs, because with -z a rename would spread its two names over further records.
    gitx::Args diff = safe ? gitx::Args{"-c", "diff.relative=false", "diff-index", "--numstat", "--no-renames",
                                        "--no-ext-diff", "--no-textconv", "-z", base, "--"}
                           : gitx::Args{"-c", "diff.relative=false", "diff", "--numstat", "--no-renames",
                                        "--no-ext-diff", "--no-textconv", "-z", base, "HEAD", "--"};
    for (const auto& rec : listing(ctx, folder, diff, '\0', false, r.err))
      if (auto p = numstatPath(rec)) r.files.push_back(std::move(*p));
  }
  // Untracked files appear in no diff, so they are listed separately, and without a base they are
  // all there is. Both listings have their own cap, so files can reach 400 entries here.
  auto fresh = listing(ctx, folder, {"ls-files", "--others", "--exclude-standard", "-z"}, '\0', false, r.err);
  r.files.insert(r.files.end(), fresh.begin(), fresh.end());
  return r;
}

// All or nothing, unlike Changes: a git failure is returned. Past 200 commits the older ones are
// missing, as rev-list prints the newest first.
Result<std::vector<std::string>> Git::Made(const Ctx& ctx, const std::string& folder, const std::string& base) {
  auto out = gitx::ReadOnly(ctx, folder, {"rev-list", "--max-count=200", base + "..HEAD", "--"});
  if (!out) return Fail(out.error());
  std::vector<std::string> ids;
  std::string_view rest = *out;
  while (true) {
    rest = base::TrimSpace(rest);
    if (rest.empty()) break;
    size_t at = rest.find_first_of(" \t\r\n");
    ids.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at);
  }
  return ids;
}

std::string Git::Hash(const std::string& folder, const std::string& path) {
  return HashFile(base::Join({folder, path}));
}

// Returns "" when there is nothing to hash: a missing entry, one that is neither a link nor a
// plain file, or any failure on the way. An empty file still has a real hash, so the two stay
// distinct.
std::string HashFile(const std::string& path) {
  // c_str() would end at the NUL and name a different file.
  if (base::HoldsNUL(path)) return "";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  std::unique_ptr<EVP_MD_CTX, mdFree> c(EVP_MD_CTX_new());
  if (!c || !EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr)) return "";
  // A link is hashed by the text of its target and not followed, so pointing it elsewhere changes
  // the hash while editing the target file does not.
  if (S_ISLNK(st.st_mode)) {
    // readlink neither adds a terminator nor reports a cut, so a full buffer may mean a longer
    // target. The spare byte settles it: 10 bytes in a buffer of 11 are complete. If the size was
    // reported as 0, the buffer doubles from 1 until there is room.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return "";
      if (size_t(n) < target.size()) {
        target.resize(size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    EVP_DigestUpdate(c.get(), target.data(), target.size());
    return hexOf(c.get());
  }
  if (!store::Regular(st, path)) return "";
  // O_NOFOLLOW fails on a link put there since lstat, and O_NONBLOCK keeps the open from hanging
  // on a FIFO.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return "";
  // The entry may have been swapped since lstat: hash only the same plain file.
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0 || !store::Regular(now, path) || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev)
    return "";
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t Chunk = size_t(1) << 20;
  std::unique_ptr<char[]> buf(new char[Chunk]);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), Chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error drops the partial digest, as it would pass for the hash of a shorter file.
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf.get(), size_t(n));
  }
  return hexOf(c.get());
}

// Entries read "api: 1a2b3c subject" and "api/src/x.cpp", while the ids in made carry no prefix. A
// failing repository does not stop the others; the first error is kept.
SetListed setChanges(Checkout& c, const Ctx& ctx, const std::string& folder,
                     const std::map<std::string, std::string>& bases) {
  SetListed out;
  for (const auto& [repo, base] : bases) {  // a map walks its keys in ascending order
    std::string member = base::Join({folder, repo});
    Listed got = c.Changes(ctx, member, base);
    // The first repository that has a branch names it for the whole set.
    if (out.branch.empty()) out.branch = got.branch;
    for (const auto& x : got.commits) out.commits.push_back(repo + ": " + x);
    for (const auto& f : got.files) out.files.push_back(repo + "/" + f);
    if (got.err && !out.err) out.err = got.err;
    if (!base.empty()) {
      auto made = c.Made(ctx, member, base);
      if (made) out.made.insert(out.made.end(), made->begin(), made->end());
      else if (!out.err) out.err = made.error();
    }
  }
  // The cap applies again to the merged lists: three repositories with 100 commits each make 300,
  // and the last one's are cut.
  if (out.commits.size() > MaxListed) out.commits.resize(MaxListed);
  if (out.files.size() > MaxListed) out.files.resize(MaxListed);
  return out;
}

std::vector<std::string> worktrees(const std::string& folder, const std::map<std::string, std::string>& bases) {
  std::vector<std::string> out;
  for (const auto& [repo, base] : bases) out.push_back(base::Join({folder, repo}));
  return out;
}

}  // namespace qm::team
