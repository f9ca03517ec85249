// Test pieces for status, worktrees, kept work and remotes: shortened waits, a
// git on PATH that logs every command line before running the real git, and
// small repository builders.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx::testing {

// Index, worktree and runner waits cut short while in scope.
struct ShortWaits {
  Waits old = waits();
  ShortTimes times;
  explicit ShortWaits(Duration lockWait = 400ms) {
    Waits w;
    w.lockWait = lockWait;
    w.lockPoll = 10ms;
    w.readRetry = 5ms;
    w.copyRetry = 5ms;
    w.worktreeStep = 5ms;
    setWaits(w);
  }
  ~ShortWaits() { setWaits(old); }
};

// A git first on PATH that appends its arguments (one line per run) to a log.
struct GitLog {
  TempDir bin;
  std::string log = bin / "log";
  std::optional<PathFirst> path;
  GitLog() {
    writeFile(bin.path / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nexec /usr/bin/git \"$@\"\n", true);
    path.emplace(bin.str());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = readFile(log);
    for (auto l : Split(text, '\n'))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
  // The logged runs whose arguments contain the word.
  std::vector<std::string> with(const std::string& word) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (Contains(l, word)) out.push_back(l);
    return out;
  }
  void clear() const { writeFile(log, ""); }
};

inline std::string git(const std::string& dir, const std::string& args) { return sh("git " + args, dir); }
inline std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }
inline std::string headOf(const std::string& dir, const std::string& rev = "HEAD") {
  return trimmed(git(dir, "rev-parse " + rev));
}

// Commits a file with the given text.
inline void commitFile(const std::string& dir, const std::string& name, const std::string& text,
                       const std::string& msg = "change") {
  writeFile(fs::path(dir) / name, text);
  sh("git add -- '" + name + "' && git commit -q -m '" + msg + "'", dir);
}

inline void identity(const std::string& dir) {
  sh("git config user.email t@example.invalid && git config user.name T", dir);
}

// A bare repository at where/name.git holding main of the repository; the
// repository gets it as the remote `remote` with main tracking it.
inline std::string bareRemote(const std::string& repo, const fs::path& where, const std::string& remote = "origin") {
  std::string bare = (where / (remote + ".git")).string();
  sh("git init -q --bare -b main '" + bare + "'");
  sh("git remote add '" + remote + "' '" + bare + "' && git push -q -u '" + remote + "' main 2>&1", repo);
  return bare;
}

// A second clone of a bare repository, with an identity.
inline std::string cloneOf(const std::string& bare, const fs::path& where) {
  sh("git clone -q '" + bare + "' '" + where.string() + "' 2>&1");
  identity(where.string());
  return where.string();
}

// Sets a file's modification time to `age` ago.
inline void ageFile(const std::string& path, std::chrono::seconds age) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= age.count();
  t[1] = t[0];
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// The folders in a folder whose names begin with the prefix.
inline int foldersWith(const std::string& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_directory() && e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

}  // namespace qm::gitx::testing
