// Shared pieces of the git package's tests: temporary folders, real git
// repositories, fake programs on PATH and shortened runner times.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/gitx/run.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"
#include "lib/proctree/procfs.hpp"

namespace qm::gitx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* RealGit = "/usr/bin/git";

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qm-gitx-XXXXXX";
    path = ::mkdtemp(tmpl);
    path = fs::canonical(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
  std::string operator/(const std::string& p) const { return (path / p).string(); }
};

inline void writeFile(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command for a test's set-up; fails the test when it fails.
inline std::string sh(const std::string& script, const std::string& dir = "") {
  auto c = proctree::Cmd("/bin/sh", {"-c", script});
  c.dir = dir;
  auto out = proctree::Output(c, 30s, 64 << 20);
  EXPECT_TRUE(out) << script << ": " << (out ? "" : out.error().Text());
  return out ? *out : std::string();
}

// A repository with one commit on branch main.
inline std::string newRepo(const fs::path& where) {
  fs::create_directories(where);
  sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name T && "
     "echo hello > a.txt && git add a.txt && git commit -q -m first",
     where.string());
  return where.string();
}

// Puts a folder first on PATH (or makes it the whole PATH) while in scope.
struct PathFirst {
  std::string old;
  explicit PathFirst(const std::string& dir, bool only = false) {
    const char* p = std::getenv("PATH");
    old = p ? p : "";
    std::string now = only ? dir : dir + ":" + old;
    ::setenv("PATH", now.c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old.c_str(), 1); }
};

// Sets an environment variable while in scope.
using testkit::EnvVar;

// Shorter runner times while in scope.
struct ShortTimes {
  Tuning old = tuning();
  explicit ShortTimes(Duration read = 20s, Duration retry = 20ms) {
    Tuning t = old;
    t.readTimeout = read;
    t.startRetryWait = retry;
    t.pipeWait = 300ms;
    setTuning(t);
  }
  ~ShortTimes() { setTuning(old); }
};

// Alive: listed and not a zombie.
inline bool alive(pid_t pid) {
  auto st = proctree::procfs::ReadSmall(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  if (!st) return false;
  size_t c = st->rfind(')');
  return c != std::string::npos && c + 2 < st->size() && (*st)[c + 2] != 'Z';
}

// Live processes in the group.
inline int liveInGroup(pid_t group) {
  int n = 0;
  auto pids = proctree::procfs::Pids();
  for (pid_t p : *pids) {
    auto st = proctree::procfs::ReadStat(p);
    if (st && st->pgrp == group && alive(p)) ++n;
  }
  return n;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

inline int lineCount(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

}  // namespace qm::gitx::testing
