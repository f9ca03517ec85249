// Fixtures of the version-control tests: real repositories made by real git,
// and a git wrapper on PATH that counts runs and fails or waits on a scripted
// match.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "host/api/errors.hpp"
#include "host/vcs/adapter.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/repos_test.hpp"
#include "lib/gitx/text.hpp"

namespace qm::vcs::testing {

using gitx::testing::ageFile;
using gitx::testing::bareRemote;
using gitx::testing::cloneOf;
using gitx::testing::commitFile;
using gitx::testing::EnvVar;
using gitx::testing::eventually;
using gitx::testing::headOf;
using gitx::testing::identity;
using gitx::testing::newRepo;
using gitx::testing::PathFirst;
using gitx::testing::readFile;
using gitx::testing::sh;
using gitx::testing::TempDir;
using gitx::testing::writeFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A "git" first on PATH that logs each run's arguments (one line a run) and
// runs the real git, unless a scripted rule matches the arguments: then git's
// answer is held back until the test releases it, or a line is printed on
// standard error and the run fails.
class GitWrapper {
 public:
  GitWrapper() : path_(dir_.str()) {
    writeFile(dir_ / "git",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + dir_ / "runs" + "'\n"
              "if [ -f '" + dir_ / "hold" + "' ] && echo \" $* \" | grep -q -- \"$(cat '" + dir_ / "hold" + "')\"; then\n"
              "  /usr/bin/git \"$@\" > '" + dir_ / "out" + "'.$$ 2> '" + dir_ / "err" + "'.$$; rc=$?\n"
              "  touch '" + dir_ / "held" + "'\n"
              "  while [ ! -f '" + dir_ / "go" + "' ]; do sleep 0.02; done\n"
              "  cat '" + dir_ / "out" + "'.$$; cat '" + dir_ / "err" + "'.$$ >&2; rm -f '" + dir_ / "out" + "'.$$ '" + dir_ / "err" + "'.$$\n"
              "  exit $rc\n"
              "fi\n"
              "if [ -f '" + dir_ / "fail" + "' ] && echo \" $* \" | grep -q -- \"$(head -n1 '" + dir_ / "fail" + "')\"; then\n"
              "  tail -n +2 '" + dir_ / "fail" + "' >&2\n"
              "  exit 128\n"
              "fi\n"
              "exec /usr/bin/git \"$@\"\n",
              true);
  }

  // The runs so far, one line of arguments each.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "runs");
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Runs whose arguments hold the word.
  int Count(const std::string& word) const {
    int n = 0;
    for (const auto& r : Runs())
      if ((" " + r + " ").find(" " + word + " ") != std::string::npos) ++n;
    return n;
  }
  void Forget() { fs::remove(dir_ / "runs"); }

  // Runs whose arguments hold the text run, then wait until Release to answer.
  void Hold(const std::string& text) {
    fs::remove(dir_ / "go");
    fs::remove(dir_ / "held");
    writeFile(dir_ / "hold", text);
  }
  bool WaitHeld() const { return eventually([&] { return fs::exists(dir_ / "held"); }); }
  void Release() {
    writeFile(dir_ / "go", "");
    fs::remove(dir_ / "hold");
  }
  // Runs whose arguments hold the text print the line and fail.
  void Fail(const std::string& text, const std::string& line) { writeFile(dir_ / "fail", text + "\n" + line + "\n"); }
  void Heal() { fs::remove(dir_ / "fail"); }

 private:
  TempDir dir_;
  PathFirst path_;
};

// The local history's side of version control: each git run opened, with
// its paths, and whether it was ended.
class historySeen : public History {
 public:
  struct run {
    std::string folder;
    std::vector<std::string> paths;
    bool ended = false;
  };
  // Called as each run is opened, before it is listed: a test's look at the
  // files as the history reads them.
  std::function<void(const std::string& folder)> opening;

  std::function<void()> Git(const std::string& folder, const std::vector<std::string>& paths) override {
    if (opening) opening(folder);
    std::lock_guard l(mu_);
    runs_.push_back({folder, paths});
    size_t i = runs_.size() - 1;
    return [this, i] {
      std::lock_guard l(mu_);
      runs_[i].ended = true;
    };
  }
  std::string CommitSession(const std::string& commit) override {
    std::lock_guard l(mu_);
    auto it = sessions_.find(commit);
    return it == sessions_.end() ? std::string() : it->second;
  }
  // Names the session that made the commit.
  void Made(const std::string& commit, const std::string& session) {
    std::lock_guard l(mu_);
    sessions_[commit] = session;
  }
  std::vector<run> Runs() {
    std::lock_guard l(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::vector<run> runs_;
  std::map<std::string, std::string> sessions_;
};

// "code: message" of an error, for tables of refusals; empty for none.
inline std::string said(const Error& e) {
  if (!e) return {};
  auto c = api::AsCoded(e);
  return c ? c->code + ": " + c->message : "(not coded) " + e.Text();
}

// The same for an outcome: empty when it succeeded.
template <class T>
std::string said(const base::expected<T, Error>& r) {
  return r ? std::string() : said(r.error());
}

// The detail of a coded error; empty for none.
inline std::string detailOf(const Error& e) {
  auto c = api::AsCoded(e);
  return c ? c->detail : std::string();
}

// git's trimmed answer to a command run for a test.
inline std::string gitSays(const std::string& script, const std::string& dir) {
  return std::string(base::TrimSpace(sh(script, dir)));
}

// Feeds the stream to git fast-import in the repository: many commits at once,
// without touching the working tree.
inline void fastImport(const std::string& repo, const std::string& stream) {
  writeFile(repo + "/.git/qm-stream", stream);
  sh("git fast-import --quiet < .git/qm-stream && rm .git/qm-stream", repo);
}

// What a refused change must leave alone: HEAD, the index entries and the
// status. Not the index file's bytes: any git status may refresh its stat cache.
inline std::string unchanged(const std::string& repo) {
  return sh("git rev-parse HEAD 2>/dev/null || true; git ls-files --stage && "
            "git status --porcelain=v2 --branch --untracked-files=all",
            repo);
}

// A repository with one commit on main, and its author configured.
inline std::string repoWithCommit(const TempDir& t, const std::string& name = "repo") { return newRepo(t / name); }

// Branches main (checked out) and other that both change each named file
// after a common commit; main deletes the ones whose names begin "gone".
inline std::string diverged(const TempDir& t, const std::vector<std::string>& names) {
  std::string repo = repoWithCommit(t);
  std::string base, ours, theirs;
  for (const auto& n : names) {
    base += "echo base > '" + n + "' && ";
    ours += n.starts_with("gone") ? "git rm -q -- '" + n + "' && " : "echo ours > '" + n + "' && ";
    theirs += "echo theirs > '" + n + "' && ";
  }
  sh(base + "git add -A && git commit -qm base && git checkout -qb other && " + theirs +
         "git commit -qam theirs && git checkout -q main && " + ours + "git commit -qam ours",
     repo);
  return repo;
}

}  // namespace qm::vcs::testing
