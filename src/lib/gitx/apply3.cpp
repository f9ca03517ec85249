/*
 * Applies a patch with git's three-way merge while the real index stays out of git's reach. The
 * index is copied into a temporary folder, the touched paths are refreshed there, and git apply
 * runs against the copy. Only if that leaves unmerged paths are their stages written to the real
 * index. A failed apply does not end the call, because conflicts also make git exit with an error.
 */
#include "lib/gitx/apply3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "lib/gitx/dirs.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/gitx/text.hpp"
#include "lib/store/store.hpp"

namespace qm::gitx {

namespace {

// An index larger than this is not copied.
constexpr int64_t LargestIndex = int64_t(1) << 30;

// Declared right after the folder is made, so every later return removes it.
struct tempHolder {
  std::string path;
  ~tempHolder() {
    if (!path.empty()) (void)dropTemp(path);
  }
};

// Reads the real index whole; absent is not an error.
Result<std::optional<std::string>> readIndexFile(const std::string& path) {
  auto data = store::ReadCapped(path, size_t(LargestIndex));
  if (!data && base::Is(data.error(), store::ErrTooLarge())) return Fail(base::PathErr("read", path, EFBIG));
  return data;
}

// One git run on the private index.
struct privateRun {
  std::string folder;
  std::vector<std::string> env;
  Result<std::string> operator()(const Args& args, const std::string* stdinText = nullptr) const {
    // A split index keeps part of its entries in a separate shared file; the private copy has to
    // be complete by itself.
    Args full = {"-c", "core.splitIndex=false"};
    full.insert(full.end(), args.begin(), args.end());
    byteBuffer out;
    textInput in(stdinText ? *stdinText : std::string());
    auto r = runToEnv(Ctx::Background(), tuning().longTimeout, folder, env, stdinText ? &in : nullptr, out, full);
    if (r.err) return Fail(r.err);
    return std::move(out.buf);
  }
};

}  // namespace

std::string unmergedIndexInfo(std::string_view listing) {
  if (listing.ends_with('\0')) listing.remove_suffix(1);
  std::string input;
  std::set<std::string_view> met;
  for (std::string_view rec : Split(listing, '\0')) {
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view meta = rec.substr(0, tab), path = rec.substr(tab + 1);
    auto f = Split(meta, ' ');
    if (f.size() != 3 || f[0].empty() || f[1].empty() || f[2].empty()) continue;
    // Mode 0 deletes the path's present entry, so it must come before the path's first stage. The
    // zeros copy the length of the listed hash, which suits 40 and 64 digits alike.
    if (met.insert(path).second) {
      input += "0 ";
      input.append(f[1].size(), '0');
      input += '\t';
      input += path;
      input += '\0';
    }
    input += rec;
    input += '\0';
  }
  return input;
}

applied ApplyThreeWay(const std::string& folder, const std::string& patch, const std::vector<std::string>& touched,
                      const Args& args) {
  applied out;
  auto top = Root(folder);
  if (!top) return {{}, {}, top.error()};
  auto tmp = makeTemp(RadarPrefix);
  if (!tmp) return {{}, {}, tmp.error()};
  tempHolder holder{*tmp};
  const std::string privateIndex = *tmp + "/index";

  // Git is asked because a linked worktree keeps its index outside its own folder.
  auto where = runCapture(Ctx::Background(), tuning().readTimeout, folder, {"rev-parse", "--git-path", "index"});
  if (where.err) return {{}, {}, where.err};
  std::string real(base::TrimSpace(where.out));
  if (!base::IsAbs(real)) real = base::Join({folder, real});

  auto bytes = readIndexFile(real);
  if (!bytes) return {{}, {}, bytes.error()};
  // With no real index there is no copy either, and git starts from an empty one.
  if (*bytes)
    if (auto w = writePrivateFile(privateIndex, **bytes, O_TRUNC); !w) return {{}, {}, w.error()};

  privateRun git{folder, {"GIT_INDEX_FILE=" + privateIndex}};
  // A three-way apply refuses files that differ from the index, so unstaged edits are first taken
  // into the copy. Listing first leaves out untracked paths.
  if (!touched.empty()) {
    Args ls = {"ls-files", "-z", "--"};
    // Without the prefix, a "*" or "[" in a name would act as a pattern.
    for (const auto& p : touched) ls.push_back(":(literal)" + p);
    auto listed = git(ls);
    if (!listed) return {{}, {}, listed.error()};
    if (!listed->empty()) {
      auto refreshed = git({"update-index", "--remove", "-z", "--stdin"}, &*listed);
      if (!refreshed) return {{}, {}, refreshed.error()};
    }
  }

  Args apply = args;
  apply.push_back("--3way");
  apply.push_back("-");
  if (auto a = git(apply, &patch); !a) out.applyErr = a.error();

  // Full names, because WriteIndex runs at the top; the later listing is relative to the folder
  // for the caller.
  auto unmerged = git({"ls-files", "--unmerged", "-z", "--full-name"});
  if (!unmerged) return {{}, out.applyErr, unmerged.error()};
  if (unmerged->empty()) return out;

  if (auto w = WriteIndex(*top, unmergedIndexInfo(*unmerged), {"update-index", "-z", "--index-info"}); !w)
    return {{}, out.applyErr, w.error()};

  auto here = git({"ls-files", "--unmerged", "-z"});
  if (!here) return {{}, out.applyErr, here.error()};
  std::string_view prev;
  bool any = false;
  for (std::string_view rec : Split(*here, '\0')) {
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view p = rec.substr(tab + 1);
    // The stages of one path are adjacent, so comparing with the previous path is enough.
    if (any && p == prev) continue;
    out.conflicted.emplace_back(p);
    prev = p;
    any = true;
  }
  return out;
}

}  // namespace qm::gitx
