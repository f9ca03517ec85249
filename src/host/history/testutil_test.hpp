// A book on a real disk store in a temporary folder, with an in-memory checkout
// source and a fake clock, for the tests of this package.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/history/book.hpp"
#include "host/history/source.hpp"
#include "host/history/store.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::history::testing {

// The digest in lower-case hex, 64 characters: a byte 0x3f gives "3" from its high four bits and
// "f" from its low four. Version and write both use it, so a version handed out by one is what the
// other expects.
inline std::string sha256(std::string_view b) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Checkouts in memory: folder -> path -> content, and what git would say.
class MemSource : public Source {
 public:
  void Put(const std::string& folder, const std::string& path, std::string content) {
    // The mutex is not recursive, so no method may call another locking method while it holds the
    // lock.
    std::lock_guard l(mu_);
    files_[folder][path] = std::move(content);
    // Keys join folder and path with a NUL, which neither can contain, so "/a" with "b/c" and
    // "/a/b" with "c" stay apart. The count is what Stamps reports for the file.
    ++puts_[folder + '\0' + path];
  }
  // Stamps a file by how often it was put, as a disk's times would change;
  // off, Stamps gives none.
  void UseStamps(bool on) {
    std::lock_guard l(mu_);
    stamps_ = on;
  }
  // How often the file was read.
  int Reads(const std::string& folder, const std::string& path) {
    std::lock_guard l(mu_);
    return reads_[folder + '\0' + path];
  }
  void Remove(const std::string& folder, const std::string& path) {
    std::lock_guard l(mu_);
    // The put count is kept, so a file removed and put again gets a new stamp, 2 after 1, and not
    // its old one.
    files_[folder].erase(path);
  }
  std::optional<std::string> Get(const std::string& folder, const std::string& path) {
    std::lock_guard l(mu_);
    // Indexing makes an empty entry for an unknown folder, so asking about one is no error.
    auto& f = files_[folder];
    auto it = f.find(path);
    if (it == f.end()) return std::nullopt;
    return it->second;
  }
  void Commit(const std::string& folder, const std::string& path, std::string content) {
    std::lock_guard l(mu_);
    // Sets only what git would give as the committed content. The working file is separate and has
    // to be set with Put.
    committed_[folder][path] = std::move(content);
  }
  void Ignore(const std::string& path) {
    std::lock_guard l(mu_);
    // Holds for this path in every folder.
    ignored_.insert(path);
  }
  int Writes() {
    std::lock_guard l(mu_);
    // Counts the writes that succeeded; Put and refused writes are not in it.
    return writes_;
  }
  void SetModTime(const std::string& folder, const std::string& path, base::SysTime t) {
    std::lock_guard l(mu_);
    // Put does not touch this time: a file has none until it is set here, and keeps it through
    // later puts.
    modTimes_[folder + '\0' + path] = t;
  }
  // What Modified gives for (folder, repo); none: an error.
  void SetModified(const std::string& folder, const std::string& repo, std::optional<Signatures> sigs) {
    std::lock_guard l(mu_);
    if (sigs)
      modified_[{folder, repo}] = std::move(*sigs);
    else
      modified_.erase({folder, repo});
  }
  // How often Modified was asked for (folder, repo).
  int Asked(const std::string& folder, const std::string& repo) {
    std::lock_guard l(mu_);
    // Calls that ended in an error count as well. A pair never asked for gives 0.
    return asked_[{folder, repo}];
  }
  void SetRepos(const std::string& folder, std::vector<std::string> repos) {
    std::lock_guard l(mu_);
    repos_[folder] = std::move(repos);
  }
  // HEAD's moves, newest first; Moves gives those since the time asked.
  void SetMoves(const std::string& folder, std::vector<RefMove> moves) {
    std::lock_guard l(mu_);
    // The order matters: Moves stops at the first entry that is too old, so a newer one placed
    // behind it would be missed.
    moves_[folder] = std::move(moves);
  }
  std::vector<base::SysTime> MovesAskedSince() {
    std::lock_guard l(mu_);
    // One entry for each call of Moves, in call order.
    return since_;
  }

  std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                 const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    // A path without committed content is left out of the map, and the error is always empty.
    std::map<std::string, std::string> out;
    for (auto& p : paths)
      if (auto it = committed_[folder].find(p); it != committed_[folder].end()) out[p] = it->second;
    return {out, {}};
  }
  bool Exists(const std::string& folder, const std::string& path) override { return Get(folder, path).has_value(); }
  std::set<std::string> Ignored(const std::string&, const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (auto& p : paths)
      if (ignored_.count(p)) out.insert(p);
    return out;
  }
  std::optional<base::SysTime> ModTime(const std::string& folder, const std::string& path) override {
    std::lock_guard l(mu_);
    auto it = modTimes_.find(folder + '\0' + path);
    if (it == modTimes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::optional<std::string>> Stamps(const std::string& folder,
                                                 const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    // One place for each path asked, in the same order: with stamps on, a missing file between two
    // present ones gives a stamp, nothing, and a stamp.
    std::vector<std::optional<std::string>> out(paths.size());
    if (!stamps_) return out;
    for (size_t i = 0; i < paths.size(); ++i)
      if (files_[folder].count(paths[i])) out[i] = std::to_string(puts_[folder + '\0' + paths[i]]);
    return out;
  }
  Result<std::string> Read(const std::string& folder, const std::string& path) override {
    {
      std::lock_guard l(mu_);
      // Counted before the lookup, so reads that fail are counted too. The block ends the lock
      // here because Get takes it again, and holding it would deadlock.
      ++reads_[folder + '\0' + path];
    }
    auto c = Get(folder, path);
    if (!c) return Fail(base::New("there is nothing at that path"));
    // Content of exactly MaxContent bytes is still given; one byte more is refused.
    if (c->size() > MaxContent) return Fail(ErrNotKeepable());
    return *c;
  }
  std::string Version(std::string_view bytes) override { return sha256(bytes); }
  Result<Signatures> Modified(const std::string& folder, const std::string& repo) override {
    std::lock_guard l(mu_);
    // Counted before the answer is looked up, so a folder that is not a repository also shows in
    // Asked.
    ++asked_[{folder, repo}];
    auto it = modified_.find({folder, repo});
    if (it == modified_.end()) return Fail(base::New("not a git repository"));
    return it->second;
  }
  Result<std::vector<RefMove>> Moves(const std::string& folder, base::SysTime since) override {
    std::lock_guard l(mu_);
    since_.push_back(since);
    std::vector<RefMove> out;
    for (const auto& m : moves_[folder]) {
      // A move made exactly at the time asked is included. With moves at 30, 20 and 10 and a since
      // of 20, the result is 30 and 20.
      if (m.Moved < since) break;
      out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> Repos(const std::string& folder) override {
    std::lock_guard l(mu_);
    // Empty for a folder never given to SetRepos; the sweep then asks Modified with an empty
    // repository name.
    return repos_[folder];
  }
  // Runs after each write, as a watcher that sees the write would.
  std::function<void()> AfterWrite;
  Status Write(const std::string& folder, const std::string& path, const std::string& expected,
               std::string_view bytes) override {
    if (auto st = write(folder, path, expected, bytes); !st) return st;
    // Called after write has released the lock, so the callback may use this source again. A
    // refused write does not call it.
    if (AfterWrite) AfterWrite();
    return {};
  }
  Status write(const std::string& folder, const std::string& path, const std::string& expected,
               std::string_view bytes) {
    std::lock_guard l(mu_);
    auto& f = files_[folder];
    auto it = f.find(path);
    // An empty expected means the file must not exist yet. Otherwise it must exist and hash to
    // expected, so a file changed or deleted in the meantime is a conflict and nothing is stored.
    if (expected.empty() ? it != f.end() : (it == f.end() || sha256(it->second) != expected))
      return Fail(base::New("conflict: the file changed on disk"));
    f[path] = std::string(bytes);
    ++puts_[folder + '\0' + path];
    ++writes_;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> files_, committed_;
  std::set<std::string> ignored_;
  int writes_ = 0;
  bool stamps_ = false;
  std::map<std::string, int> puts_, reads_;
  std::map<std::string, base::SysTime> modTimes_;
  std::map<std::pair<std::string, std::string>, Signatures> modified_;
  std::map<std::pair<std::string, std::string>, int> asked_;
  std::map<std::string, std::vector<std::string>> repos_;
  std::map<std::string, std::vector<RefMove>> moves_;
  std::vector<base::SysTime> since_;
};

// Runs git in dir for a test's set-up, in its own process group and for 30 s at
// most, with a fixed identity and extra environment entries; its output. A
// failure fails the test.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
  // These come before the arguments because git takes -c only ahead of the subcommand. They
  // override the user's own configuration, so a commit needs no identity set up and never asks for
  // a signing key.
  std::vector<std::string> all{"-c", "init.defaultBranch=main", "-c", "user.name=t", "-c",
                               "user.email=t@example.invalid", "-c", "commit.gpgsign=false"};
  all.insert(all.end(), args.begin(), args.end());
  auto c = proctree::Cmd("git", all);
  c.dir = dir;
  std::vector<std::string> e;
  // The test's own environment is passed on, with the system-wide git configuration switched off
  // and the caller's entries added last.
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  e.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  e.insert(e.end(), env.begin(), env.end());
  c.env = e;
  auto out = proctree::Output(c, std::chrono::seconds(30), 16 << 20);
  // EXPECT and not ASSERT, which needs a function returning void. The test therefore goes on after
  // a failure, with an empty string as the output.
  EXPECT_TRUE(out) << "git " << args.front() << " in " << dir << ": " << (out ? "" : out.error().Text());
  return out ? *out : std::string();
}

// The environment entries that date a commit (and the reflog line it adds).
inline std::vector<std::string> CommitAt(base::SysTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Git's form for seconds since 1970 with a zone. Fractions are dropped: 1700000000.7 s becomes
  // "@1700000000 +0000".
  std::string d = "@" + std::to_string(s) + " +0000";
  return {"GIT_COMMITTER_DATE=" + d, "GIT_AUTHOR_DATE=" + d};
}

// A new repository at dir with the files committed (folders made on the way).
inline void NewRepo(const std::string& dir, const std::map<std::string, std::string>& files,
                    const std::vector<std::string>& env = {}) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q"});
  for (const auto& [p, c] : files) {
    // Git keeps no empty folders, so the folders needed are just the parents of the files;
    // "src/f100.txt" makes src.
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + p).parent_path());
    testkit::WriteFile(dir + "/" + p, c);
  }
  Git(dir, {"add", "-A"});
  // The extra environment goes to the commit alone, which is the step a date matters to. With no
  // files there is nothing to commit, git fails and so does the test.
  Git(dir, {"commit", "-q", "-m", "first"}, env);
}

// Sets a file's modification time (the entry itself, a link not followed).
inline void SetMTime(const std::string& path, base::SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first entry is the access time, the second the modification time; both get t. 1500000000
  // ns splits into 1 s and 500000000 ns. The remainder must not be negative, so t should not lie
  // before 1970.
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Collects log lines.
struct Lines : base::Logger {
  // Guards lines, since the book may log from other threads than the test's. All returns a copy
  // for the same reason.
  std::mutex mu;
  std::vector<std::string> lines;
  void Print(std::string_view l) override {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }
  std::vector<std::string> All() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Everything a book needs, in one temporary folder. Open may be called again after the earlier
// book is gone: the new one finds the same files and the same in-memory source. The World must
// outlive its books and stay where it is, because they point into it.
struct World {
  testkit::TempDir tmp{"qm-history"};
  std::string dir = tmp / "history";
  std::shared_ptr<MemSource> src = std::make_shared<MemSource>();
  base::FakeClock clock;
  Lines log;
  // 720 hours, which is 30 days, and 268435456; the shift is done in 64 bits.
  Limits limits{std::chrono::hours(24 * 30), int64_t(256) << 20};
  std::shared_ptr<Source> source = src;  // what the book reads checkouts through
  std::string commits = dir + "/commits.json";

  std::unique_ptr<Book> Open() {
    auto st = OpenDisk(dir);
    // Null when the store cannot be opened.
    if (!st) return nullptr;
    Options o;
    o.store = std::move(*st);
    o.source = source;
    o.commits = std::make_shared<CommitsFile>(commits);
    o.clock = &clock;
    // Read through the World at each call, so a test can change limits while the book is open.
    o.limits = [this] { return limits; };
    o.log = &log;
    o.seen = dir + "/past-age.json";
    auto b = Book::Open(std::move(o));
    // Loading has finished before the book is handed out, so tests see the stored history from
    // their first call.
    b->WaitLoadedForTest();
    return b;
  }
  std::string Log() { return testkit::ReadFile(dir + "/log.jsonl"); }
};

}  // namespace qm::history::testing
