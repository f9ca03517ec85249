/*
 * Turns a checkout folder into a bounded list of relative paths. Inside a work tree lsFiles runs
 * two git listings at once and merges them. Elsewhere walkFiles gathers parts in order, listNested
 * fills in the repositories among them through lsFiles, and assemble flattens the result up to the
 * limit. listTracked pairs its list with a validity test, which listCache runs before handing a
 * stored list out again. Pool tasks write into their caller's locals, so the function that submits
 * them waits for them before it returns.
 */
#include "host/files/list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "host/api/pool.hpp"
#include "host/files/access.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"

namespace qm::files {

namespace {

Error gitList() { return base::Coded("git", std::string(MsgGitList)); }

// A git failure is git's, unless the request went first.
Error gitFailed(const Ctx& ctx) { return ctx.Done() ? ctx.Err() : gitList(); }

Result<std::string> gitOutput(const Ctx& ctx, const std::string& folder, const gitx::Args& args) {
  auto out = gitx::ReadOnlyInput(ctx, folder, "", MaxGitListBytes, args);
  if (!out) return Fail(gitFailed(ctx));
  return out;
}

// The output of one of several runs of git that share one cap: a write that
// would take the runs together past it is refused whole.
class sharedCap : public gitx::output {
 public:
  explicit sharedCap(std::atomic<int64_t>& total) : total_(total) {}
  Status Write(std::string_view b) override {
    auto n = int64_t(b.size());
    // The size is added even when the write is refused, so the total stays past the cap and the
    // other run's next output is refused as well. With 16777000 bytes counted, 216 more still fit
    // and 217 do not.
    if (total_.fetch_add(n) + n > MaxGitListBytes) return Fail(gitx::errOverLimit());
    buf.append(b);
    return {};
  }
  std::string String() const override { return buf; }
  std::string buf;

 private:
  std::atomic<int64_t>& total_;
};

Result<std::string> cappedOutput(const Ctx& ctx, const std::string& folder, std::atomic<int64_t>& total,
                                 const gitx::Args& args) {
  sharedCap out(total);
  if (auto r = gitx::runTo(ctx, gitx::tuning().readTimeout, folder, out, args); r.err) return Fail(gitFailed(ctx));
  return std::move(out.buf);
}

// One item of a walk, in walk order: a file, or a repository found below the
// walked folder with what git listed of it.
struct part {
  // Either file or checkout is set, and an empty checkout marks a plain file. inside, cut and
  // failed have a meaning only for a repository.
  std::string file;
  std::string checkout;
  Paths inside;
  bool cut = false;
  bool failed = false;
};

// The walk itself: parts in lexical order, files up to limit.
Status walkParts(const Ctx& ctx, const confine::Root& top, size_t limit, std::vector<part>& parts, bool& truncated) {
  // Each level keeps its folder open as a root, so a subfolder is opened by name from its parent
  // and not by a path from the top.
  struct level {
    confine::Root dir;
    std::string rel;
    std::vector<confine::DirEntry> left;  // reversed: the next at the back
  };
  auto entries = [](const confine::Root& dir) -> Result<std::vector<confine::DirEntry>> {
    auto got = dir.ReadDir("");
    if (!got) return got;
    // Descending order, so that taking entries off the back yields them in ascending order without
    // shifting the rest.
    std::sort(got->begin(), got->end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    return got;
  };
  auto first = entries(top);
  if (!first) return Fail(first.error());
  std::vector<level> stack;
  stack.push_back({top, "", std::move(*first)});
  size_t files = 0;
  while (!stack.empty()) {
    // This reference points into stack, so it must not be used after the pop or the push further
    // down.
    level& cur = stack.back();
    if (cur.left.empty()) {
      stack.pop_back();
      continue;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    confine::DirEntry e = std::move(cur.left.back());
    cur.left.pop_back();
    std::string rel = cur.rel.empty() ? e.name : cur.rel + "/" + e.name;
    if (!e.IsDir()) {
      // Tested before adding, so the flag is set only when one more file exists: with a limit of
      // 2, two files are complete and a third sets it.
      if (files == limit) {
        truncated = true;
        return {};
      }
      ++files;
      part f;
      f.file = std::move(rel);
      parts.push_back(std::move(f));
      continue;
    }
    if (base::EqualFold(e.name, ".git") || e.name == "node_modules") continue;
    auto sub = cur.dir.OpenRoot(e.name);
    // A subfolder that cannot be opened or read is left out quietly; only the top folder's own
    // failure fails the walk.
    if (!sub) continue;
    auto inside = entries(*sub);
    if (!inside) continue;
    // The entry may be a file as well as a folder, since a linked worktree holds a .git file.
    if (std::any_of(inside->begin(), inside->end(), [](const auto& d) { return d.name == ".git"; })) {
      part r;
      r.checkout = std::move(rel);
      // Repositories do not count towards files, because their size is not known yet; assemble
      // applies the limit to them.
      parts.push_back(std::move(r));
      continue;
    }
    stack.push_back({std::move(*sub), std::move(rel), std::move(*inside)});
  }
  return {};
}

// Lists each repository part through git, at most NestedAtOnce at a time.
void listNested(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit,
                std::vector<part>& parts) {
  // These point into parts, which must not grow or move until every task has finished.
  std::vector<part*> repos;
  for (auto& p : parts)
    if (!p.checkout.empty()) repos.push_back(&p);
  if (repos.empty()) return;
  // The counter gives each index to one task only, so the tasks write to different parts and need
  // no lock.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < repos.size();) {
      part& p = *repos[i];
      Error panicked = guard::Do(NestedPhrase, [&] {
        auto got = lsFiles(ctx, pool, base::Join({folder, p.checkout}), limit);
        if (!got) {
          p.failed = true;
          return;
        }
        p.inside = std::move(got->paths);
        p.cut = got->truncated;
      });
      // A repository whose listing broke counts as listed, with nothing in it.
      if (panicked) {
        p.inside.clear();
        p.cut = false;
        p.failed = false;
      }
    }
  };
  // Six repositories make four tasks, three on the pool and one on this thread; a single
  // repository uses no pool task here.
  size_t tasks = std::min(repos.size(), size_t(NestedAtOnce));
  base::WaitGroup wg;
  wg.Add(int(tasks));
  for (size_t t = 1; t < tasks; ++t)
    pool.Submit([&] {
      work();
      wg.Done();
    });
  work();  // this thread takes a share too
  wg.Done();
  // The tasks use work, next and repos from this stack frame, so returning earlier would leave
  // them with dangling references.
  wg.Wait();
}

Listed assemble(std::vector<part>& parts, size_t limit, bool truncated) {
  Listed out;
  for (auto& p : parts) {
    if (p.failed) continue;
    // This cannot wrap around, as no branch below adds more than room paths.
    size_t room = limit - out.paths.size();
    if (p.checkout.empty()) {
      if (room == 0) {
        out.truncated = true;
        return out;
      }
      out.paths.push_back(std::move(p.file));
      continue;
    }
    bool short_ = p.inside.size() > room;
    size_t take = std::min(room, p.inside.size());
    for (size_t i = 0; i < take; ++i) out.paths.push_back(p.checkout + "/" + p.inside[i]);
    // The list ends at the first cut, so no later part follows a gap. With a limit of 5 and 3
    // paths held, a repository of 4 files gives its first 2 and sets the flag.
    if (short_ || p.cut) {
      out.truncated = true;
      return out;
    }
  }
  out.truncated = truncated;
  return out;
}

}  // namespace

// A final NUL adds no empty piece, and a last piece without one is kept: "b", NUL, "a" gives a, b.
Paths splitNUL(std::string_view out) {
  Paths paths;
  while (!out.empty()) {
    size_t nul = out.find('\0');
    if (nul == std::string_view::npos) {
      paths.emplace_back(out);
      break;
    }
    paths.emplace_back(out.substr(0, nul));
    out.remove_prefix(nul + 1);
  }
  sortedUnique(paths);
  return paths;
}

void sortedUnique(Paths& paths) {
  // git's lists come as a few sorted runs (tracked, then untracked): merging
  // them is cheaper than sorting from scratch.
  auto firstDrop = std::is_sorted_until(paths.begin(), paths.end());
  if (firstDrop != paths.end()) {
    // For b, d, a, c the first drop is at a and both halves are sorted, so one merge is enough; a
    // second drop means a full sort.
    if (std::is_sorted(firstDrop, paths.end())) std::inplace_merge(paths.begin(), firstDrop, paths.end());
    else std::sort(paths.begin(), paths.end());
  }
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

Result<Listed> lsFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit) {
  // The index and the untracked files come from two runs at once, with one
  // cap on their output together: git walks the whole folder for the
  // untracked ones, and reads only its index for the others.
  std::atomic<int64_t> total{0};
  // Starts as a failure only because a Result needs some value; the task replaces it.
  Result<std::string> others = Fail(gitList());
  base::WaitGroup wg;
  wg.Add();
  pool.Submit([&] {
    Error panicked = guard::Do(ListPhrase, [&] {
      others = cappedOutput(ctx, folder, total, {"ls-files", "-z", "--others", "--exclude-standard"});
    });
    if (panicked) others = Fail(gitList());
    // Outside the guarded call, so a panic in the listing cannot leave the caller waiting for
    // ever.
    wg.Done();
  });
  auto cached = cappedOutput(ctx, folder, total, {"ls-files", "-z", "--cached"});
  Listed l;
  if (cached) l.paths = splitNUL(*cached);  // while the walk goes on
  // Waits even when the cached run has failed, because the task still writes to total and others
  // in this frame.
  wg.Wait();
  if (!cached) return Fail(cached.error());
  if (!others) return Fail(others.error());
  Paths more = splitNUL(*others);
  l.paths.insert(l.paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  sortedUnique(l.paths);
  l.truncated = total.load() == MaxGitListBytes;
  // Cut after the merge, so the paths kept are the first in byte order of both lists together.
  if (l.paths.size() > limit) {
    l.paths.resize(limit);
    l.truncated = true;
  }
  return l;
}

Result<Paths> lsUntracked(const Ctx& ctx, const std::string& folder) {
  auto out = gitOutput(ctx, folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!out) return Fail(out.error());
  return splitNUL(*out);
}

Result<Loaded> listTracked(const Ctx& ctx, const std::string& folder) {
  // git is asked for the place because a linked worktree's index is not in the folder's own .git.
  auto where = gitx::ReadOnly(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!where) return Fail(gitFailed(ctx));
  std::string index(base::TrimSpace(*where));
  // What the index file looks like now; none when it cannot be looked at.
  auto look = [index]() -> std::optional<std::pair<off_t, struct timespec>> {
    struct stat st;
    // A NUL in the path would end the C string early and make stat look at a different file.
    if (base::HoldsNUL(index) || ::stat(index.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_size, st.st_mtim};
  };
  // Taken before the listing: if the index changes while git reads it, the later comparison fails
  // and the list is loaded again. Looking afterwards would hide that change.
  auto before = look();
  auto out = gitOutput(ctx, folder, {"ls-files", "-z", "--cached"});
  if (!out) return Fail(out.error());
  Loaded l;
  l.paths = splitNUL(*out);
  // Captures copies, since the test is kept with the list and runs long after this call. Without a
  // first look the list never counts as valid.
  l.valid = [look, before] {
    if (!before) return false;
    auto now = look();
    return now && now->first == before->first && now->second.tv_sec == before->second.tv_sec &&
           now->second.tv_nsec == before->second.tv_nsec;
  };
  return l;
}

bool inWorkTree(const std::string& folder) { return bool(gitx::RootUntil(Ctx::Background(), folder)); }

Result<Listed> listFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit) {
  if (inWorkTree(folder)) return lsFiles(ctx, pool, folder, limit);
  return walkFiles(ctx, pool, folder, limit);
}

Result<Listed> walkFiles(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, size_t limit) {
  std::vector<part> parts;
  bool truncated = false;
  auto walked = within(folder, [&](const confine::Root& root) { return walkParts(ctx, root, limit, parts, truncated); });
  // The end of the request goes before the walk's own error.
  if (ctx.Done()) return Fail(ctx.Err());
  if (!walked) return Fail(walked.error());
  listNested(ctx, pool, folder, limit, parts);
  // A cancelled listing only marks its repository as failed, so without this test a partial list
  // would be returned as a good one.
  if (ctx.Done()) return Fail(ctx.Err());
  return assemble(parts, limit, truncated);
}

// ---- the listing cache ----

std::string trackedKey(const std::string& folder) { return std::string("tracked") + '\0' + folder; }
std::string untrackedKey(const std::string& folder) { return std::string("untracked") + '\0' + folder; }

Result<listCache::Got> listCache::get(const std::string& key, const Loader& load) {
  listing found;
  {
    base::Lock l(mu_);
    if (auto it = table_.find(key); it != table_.end()) found = it->second;
  }
  Got got;
  if (!found.paths || !found.valid || !found.valid()) {
    // No lock is held here, so two callers that miss the same key may both load it; the later
    // store stays.
    auto loaded = load();
    if (!loaded) return Fail(loaded.error());
    found.paths = std::make_shared<const Paths>(std::move(loaded->paths));
    found.valid = std::move(loaded->valid);
    got.fresh = true;
  }
  got.paths = found.paths;
  found.used = clock_.Steady();
  base::Lock l(mu_);
  // Stored on a hit too, which is how the entry's time of use is renewed.
  table_[key] = std::move(found);
  // A ninth key pushes out the entry used longest ago. Callers that still hold its list keep it
  // alive through their shared pointer.
  while (table_.size() > ListCacheEntries) {
    auto oldest = std::min_element(table_.begin(), table_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    table_.erase(oldest);
  }
  return got;
}

void listCache::drop(const std::string& key) {
  base::Lock l(mu_);
  // An unknown key is no error, and lists already handed out are not affected.
  table_.erase(key);
}

std::vector<std::string> listCache::Keys() const {
  base::Lock l(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, _] : table_) keys.push_back(k);
  return keys;
}

}  // namespace qm::files
