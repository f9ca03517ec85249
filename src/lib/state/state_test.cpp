/*
 * Checks the host's lock, record, proof, sweep and folder view, each test in a temporary folder of
 * its own, and then how state files survive kills. Where a process must die, a test forks a child,
 * learns over a pipe how far it has come, and ends it with SIGKILL, so that no clean-up runs in
 * it. Old files are made by setting their times back, so the sweep can be tested without waiting.
 */
#include "lib/state/state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "lib/statefile/statefile.hpp"
#include "lib/testkit/testkit.hpp"

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("state-test") {}
};

// Sets access and modification time to now minus by, on the link itself when p is a symbolic link,
// so that ageing a link leaves its target's times alone.
void age(const std::string& p, std::chrono::seconds by) {
  struct timespec ts[2];
  clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= by.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST(StateLockHost, SecondHostIsRefusedAtOnceAndTheFirstRecordStays) {
  TempDir d;
  auto first = state::LockHost(d.path);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(state::WriteHost(d.path, "127.0.0.1:4567", 4567, "tok", 42));
  auto second = state::LockHost(d.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), state::ErrAlreadyRunning());
  EXPECT_EQ(second.error().Text(), "Quillmere is already running for this user");
  // A refused attempt must leave the running host's record alone, because clients still need it to
  // find that host.
  EXPECT_TRUE(state::ReadHost(d.path));

  first->Release();
  EXPECT_FALSE(fs::exists(d / "host.json"));  // released: the record goes first
  EXPECT_TRUE(fs::exists(d / "host.lock"));   // the lock file itself is never removed
  EXPECT_TRUE(state::LockHost(d.path));
}

TEST(StateLockHost, AKilledHostLeavesNoLockAndItsRecordIsRemoved) {
  TempDir d;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  // The child is a copy of the whole test process, so it ends by _exit or by the signal and never
  // returns into the test runner or the destructors it inherited.
  if (pid == 0) {
    auto lock = state::LockHost(d.path);
    if (!lock || !state::WriteHost(d.path, "127.0.0.1:1", 1, "t", ::getpid())) _exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  // The child writes this byte after it has the lock and has saved its record, so the attempt
  // below cannot come too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(state::LockHost(d.path).error(), state::ErrAlreadyRunning());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // SIGKILL gave the child no chance to run Release, so the record is still there although the
  // system has dropped the lock; the next LockHost clears it away.
  ASSERT_TRUE(fs::exists(d / "host.json"));
  auto lock = state::LockHost(d.path);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_FALSE(fs::exists(d / "host.json"));
}

TEST(StateLockHost, OtherFailuresNameTheLock) {
  auto r = state::LockHost("/no/such/folder");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), state::ErrAlreadyRunning());
  EXPECT_EQ(r.error().Text().rfind("lock /no/such/folder/host.lock: ", 0), 0u) << r.error().Text();
}

TEST(StateHostRecord, CompactPrivateAndPidOmittedWhenZero) {
  TempDir d;
  ASSERT_TRUE(state::WriteHost(d.path, "127.0.0.1:4567", 4567, "abc", 0));
  EXPECT_EQ(testkit::ReadFile(d / "host.json"), R"({"addr":"127.0.0.1:4567","port":4567,"token":"abc"})");
  struct stat st;
  ASSERT_EQ(::stat((d / "host.json").c_str(), &st), 0);
  // The record carries the token, so nobody but the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(state::WriteHost(d.path, "127.0.0.1:4567", 4567, "abc", 99));
  auto h = state::ReadHost(d.path);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (state::HostInfo{"127.0.0.1:4567", 4567, "abc", 99}));

  testkit::WriteFile(d / "host.json", R"({"addr":"127.0.0.1:1","port":"x"})");
  EXPECT_FALSE(state::ReadHost(d.path));
  fs::remove(d / "host.json");
  auto missing = state::ReadHost(d.path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasErrno(missing.error(), ENOENT));
}

TEST(StateProof, KeyedByTheTokenAndComparedExactly) {
  std::string challenge = "0123456789abcdef";
  std::string p = state::Proof("tok-0123456789abcdef", challenge);
  // The label is part of the contract with every client: pin the result.
  EXPECT_EQ(p, "b9838131c82eff56942127db1aaa2bba91aaabd3e88e0ca6952eaf80b12c1ed4");
  EXPECT_TRUE(state::ValidProof("tok-0123456789abcdef", challenge, p));
  std::string upper = p;
  // The same digits in upper case must fail: the text is compared, not the bytes the digits stand
  // for.
  for (auto& ch : upper) ch = char(std::toupper(ch));
  EXPECT_FALSE(state::ValidProof("tok-0123456789abcdef", challenge, upper));
  EXPECT_FALSE(state::ValidProof("other", challenge, p));
  EXPECT_FALSE(state::ValidProof("tok-0123456789abcdef", challenge, p.substr(1)));
}

TEST(StateProofHandler, AnswersOnlyAGetWithAFairChallenge) {
  auto h = state::ProofHandler("secret-token");
  // A challenge may have 16 to 128 characters, both included; 15 and 129 lie just outside. HEAD is
  // refused like POST, even with a length that GET may use.
  struct Case {
    const char* method;
    size_t len;
    int status;
  } cases[] = {{"GET", 16, 204}, {"GET", 128, 204}, {"GET", 64, 204}, {"GET", 15, 400},
               {"GET", 129, 400}, {"GET", 0, 400},   {"POST", 64, 400}, {"HEAD", 64, 400}};
  for (const auto& c : cases) {
    std::string challenge(c.len, 'c');
    auto a = h(c.method, challenge);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.len;
    if (c.status == 204) {
      EXPECT_TRUE(a.body.empty());
      auto hv = [&](const std::string& k) {
        for (auto& [n, v] : a.headers)
          if (n == k) return v;
        return std::string();
      };
      EXPECT_EQ(hv("X-Quillmere-Proof"), state::Proof("secret-token", challenge));
      EXPECT_EQ(hv("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(a.body, "a challenge is needed\n");
    }
  }
}

TEST(StateSweepTemps, RemovesOnlyOldLeftoversOfWrites) {
  TempDir d;
  fs::create_directories(d / "history/deep");
  fs::create_directories(d / "identity.tmp-123/inner");
  fs::create_directories(d / "identity.tmp-new");
  struct Entry {
    std::string name;
    bool old;
    bool removed;
  } entries[] = {
      {"config.json.tmp123", true, true},
      {"history/log.jsonl.tmp9", true, true},
      {"config.json.tmp456", false, false},      // too young
      {"notes.tmp", true, false},                // no digits
      {"a.tmp12.json", true, false},             // digits in the middle
      {"history/deep/x.json.tmp1", true, false}, // two levels down
      {"plain.json", true, false},
  };
  for (auto& e : entries) {
    testkit::WriteFile(d / e.name, "x");
    if (e.old) age(d / e.name, 2h);
  }
  testkit::WriteFile(d / "identity.tmp-123/inner/key", "k");
  // The outer folder alone is set back while the key inside stays new, so the folder's own time
  // decides.
  age(d / "identity.tmp-123", 2h);
  // This link has the name and, after the next line, the age of a leftover, so being a link is all
  // that saves it. Its target is swept, which leaves it dangling; the check below therefore uses
  // is_symlink, as exists would follow it and say no.
  fs::create_symlink(d / "config.json.tmp123", d / "link.tmp5");
  age(d / "link.tmp5", 2h);

  // The three are config.json.tmp123, history/log.jsonl.tmp9 and the folder identity.tmp-123,
  // which counts once whatever it contains.
  EXPECT_EQ(state::SweepTemps(d.path, 1h), 3);
  for (auto& e : entries) EXPECT_EQ(fs::exists(d / e.name), !e.removed) << e.name;
  EXPECT_FALSE(fs::exists(d / "identity.tmp-123"));
  EXPECT_TRUE(fs::exists(d / "identity.tmp-new"));
  EXPECT_TRUE(fs::is_symlink(d / "link.tmp5"));
}

TEST(StateFolder, WhatTheDoctorSees) {
  TempDir d;
  ::chmod(d.path.c_str(), 0700);
  state::Folder f{d.path};
  EXPECT_EQ(f.Path(), d.path);
  EXPECT_TRUE(f.Writable());
  EXPECT_TRUE(testkit::Names(d.path).empty());
  EXPECT_TRUE(*f.Private());
  EXPECT_GT(*f.Free(), 0u);
  testkit::WriteFile(d / "x.json.damaged-20240101-000000.000", "");
  EXPECT_EQ(f.SetAside()->size(), 1u);

  // A read-only disk, as the system reports it (mode bits prove nothing as root).
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Create ? EROFS : 0; });
  auto w = f.Writable();
  // Cleared before the assertions, since a failed ASSERT returns at once and would leave the fault
  // in force for later tests.
  store::SetFault(nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::HasErrno(w.error(), EROFS));
}

TEST(StateDir, UsesTheSystemsFolderName) {
  TempDir d;
  ::setenv("XDG_CONFIG_HOME", d.path.c_str(), 1);
  auto dir = state::Dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, d / "quillmere-ide");
}

namespace {

// What the children save. Body follows from Seq through bodyOf, so the parent can check a file
// with nothing but the file itself.
struct Sessions {
  int64_t Seq = 0;
  std::string Body;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("seq", &Sessions::Seq), json::Field("body", &Sessions::Body)};
  }
};

// Every version differs in length as well as in content, so a torn or mixed file
// cannot pass for a whole one.
std::string bodyOf(int64_t seq) { return std::string(500 + size_t(seq * 7919) % 40000, char('a' + seq % 26)); }

// Saves new versions until killed, writing one byte to done after each save.
[[noreturn]] void saveForever(const std::string& path, int done) {
  Sessions s;
  // A missing file leaves Seq at 0; otherwise the count goes on from the version the last child
  // left.
  if (!statefile::Load(path, s)) _exit(2);
  for (;;) {
    ++s.Seq;
    // Seq 1 gives 500 + 7919 = 8419 letters b; Seq 6 gives 500 + 47514 % 40000 = 8014 letters g.
    s.Body = bodyOf(s.Seq);
    if (!statefile::Save(path, s)) _exit(3);
    // Sent after Save has returned, so each byte the parent reads stands for a save that must be
    // visible after the kill.
    if (::write(done, "s", 1) != 1) _exit(4);
  }
}

}  // namespace

TEST(StateFiles, AKillAtAnyMomentLeavesTheOldOrTheNewVersionWhole) {
  TempDir d;
  std::string path = d / "sessions.json";
  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> saves(0, 2), pause(0, 3000);
  int64_t last = 0;
  int kills = 0, leftovers = 0;
  for (; kills < 210; ++kills) {
    int done[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) saveForever(path, done[1]);
    ::close(done[1]);
    // Let a few saves finish, then kill at a random moment of the next ones.
    int finished = saves(rng);
    char c;
    for (int i = 0; i < finished; ++i) ASSERT_EQ(::read(done[0], &c, 1), 1) << "seed " << seed;
    ::usleep(useconds_t(pause(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own, status " << status << ", seed " << seed;

    Sessions s;
    auto found = statefile::Load(path, s);
    ASSERT_TRUE(found) << found.error().Text() << " after kill " << kills << ", seed " << seed;
    if (!*found) {
      ASSERT_EQ(finished, 0);
      continue;  // killed before its first save
    }
    ASSERT_EQ(s.Body, bodyOf(s.Seq)) << "kill " << kills << ", seed " << seed;
    // Every finished save is visible; an unfinished one may or may not be.
    ASSERT_GE(s.Seq, last + finished) << "kill " << kills << ", seed " << seed;
    // The next child counts on from this version. With last at 10 and two finished saves, the
    // check above demands at least 12; more is fine, because the child went on saving during the
    // pause.
    last = s.Seq;
    // Leftovers stay in the folder between rounds, so one that is there for ten rounds is counted
    // ten times.
    for (auto& n : testkit::Names(d.path)) leftovers += n != "sessions.json";
  }
  // Guards against a run in which no child lived long enough to save, which would prove nothing.
  EXPECT_GT(last, 0);
  RecordProperty("versions", int(last));
  RecordProperty("leftover_temps_seen", leftovers);
  state::SweepTemps(d.path, 0s);
  EXPECT_EQ(testkit::Names(d.path), std::vector<std::string>{"sessions.json"});
}
