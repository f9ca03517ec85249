/*
 * Runs the log against real files in a temporary folder and compares their bytes afterwards.
 * Failures are produced in three ways: through the store's fault hook, through a device in the
 * file's place, and through a process limit in a forked child. Small limits and a fake clock make
 * rotation and its retry cheap to reach. Several tests write files behind the Log's back, which
 * works because Tail, Size and All go by path, while the size Write relies on is taken when the
 * file is opened.
 */
#include "lib/hostlog/hostlog.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("hostlog-test") {}
};

// Clears the hook, which is shared by the process, even when an ASSERT leaves the test early. The
// hook in the rename test refers to locals, so this object is declared after them and destroyed
// before them.
struct FaultReset {
  ~FaultReset() { store::SetFault(nullptr); }
};

}  // namespace

TEST(HostlogOpen, MakesAPrivateFolderAndFile) {
  TempDir d;
  auto o = hostlog::Open(d.path);
  ASSERT_TRUE(o.log);
  EXPECT_FALSE(o.err);
  struct stat st;
  ASSERT_EQ(::stat((d / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d / "logs/host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testkit::WriteFile(d / "file", "");
  // Here the data folder is a regular file, so "logs" cannot be made below it and no Log comes
  // back, only the error.
  auto bad = hostlog::Open(d / "file");
  EXPECT_FALSE(bad.log);
  EXPECT_TRUE(bad.err);
}

TEST(HostlogWrite, RedactsAndAppends) {
  TempDir d;
  auto log = hostlog::Open(d.path).log;
  // The result is the 15 bytes handed in, although the redacted line in the file has 20.
  EXPECT_EQ(*log->Write("api: token=abc\n"), 15u);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), "api: token=[hidden]\n");
}

TEST(HostlogRotation, ALineThatWouldPassTheLimitStartsTheNextFile) {
  TempDir d;
  fs::create_directories(d / "logs");
  // Written before Open, since the size is read there. The file holds 5242001 bytes; 1000 more
  // make 5243001, past the limit of 5242880.
  testkit::WriteFile(d / "logs/host.log", std::string(5242000, 'o') + "\n");
  auto log = hostlog::Open(d.path).log;
  std::string line(999, 'n');
  line += '\n';
  log->Write(line);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), line);
  EXPECT_EQ(fs::file_size(d / "logs/host.log.1"), 5242001u);
  EXPECT_EQ(log->Size(), 5242001 + 1000);

  // A message bigger than the limit goes whole into a fresh file, and a write to
  // an empty file never rotates.
  std::string huge(hostlog::MaxSize + 10, 'h');
  // The 1000 bytes in the file and these 5242890 pass the limit together, so the short line moves
  // to "host.log.1" first.
  log->Write(huge);
  EXPECT_EQ(fs::file_size(d / "logs/host.log"), huge.size());
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log.1"), line);
}

TEST(HostlogRotation, FourOlderFilesAreKept) {
  TempDir d;
  auto log = hostlog::Open(d.path, {.max = 100}).log;
  // Each message has 93 bytes (12, 80 dots and the newline). Two make 186, over 100, so every
  // write after the first rotates.
  for (int gen = 0; gen < 6; ++gen) log->Write("generation " + std::to_string(gen) + std::string(80, '.') + "\n");
  // Five rotations: generation 0 is gone, host.log.4 holds what came between the
  // first and the second.
  auto all = *log->All();
  EXPECT_EQ(all.find("generation 0"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log.4").rfind("generation 1", 0), 0u);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log.1").rfind("generation 4", 0), 0u);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log").rfind("generation 5", 0), 0u);
  for (int gen = 2; gen < 5; ++gen)
    EXPECT_LT(all.find("generation " + std::to_string(gen - 1)), all.find("generation " + std::to_string(gen)));
  // The name used in the middle of a rotation must be gone after a complete one, and the shift
  // must stop at ".4".
  EXPECT_FALSE(fs::exists(d / "logs/host.log.rotating"));
  EXPECT_FALSE(fs::exists(d / "logs/host.log.5"));
}

TEST(HostlogRotation, AFileThatCannotBeRenamedIsRetriedAMinuteLater) {
  TempDir d;
  base::FakeClock clock;
  auto log = hostlog::Open(d.path, {.max = 100, .clock = &clock}).log;
  std::string current = d / "logs/host.log";
  std::atomic<int> attempts{0};
  FaultReset reset;
  store::SetFault([&](store::Op op, const std::string& p) {
    // Only renames of the current file fail and are counted; the other operations go through.
    if (op != store::Op::Rename || p != current) return 0;
    ++attempts;
    return EACCES;
  });
  std::string line(60, 'x');
  line += '\n';
  // Each line has 61 bytes: the first fits, the second would make 122.
  log->Write(line);
  log->Write(line);  // would pass 100: rotation fails
  EXPECT_EQ(attempts.load(), 1);
  clock.Advance(59s);
  log->Write(line);
  EXPECT_EQ(attempts.load(), 1);  // not tried again yet
  // All three lines are in the one file, 183 bytes: a failed rotation loses no text.
  EXPECT_EQ(testkit::ReadFile(current), line + line + line);
  EXPECT_FALSE(fs::exists(current + ".1"));
  // The clock now stands at exactly 60 seconds after the failure, and the retry time itself
  // already counts as due.
  clock.Advance(1s);
  store::SetFault(nullptr);
  log->Write(line);
  EXPECT_EQ(testkit::ReadFile(current), line);
  EXPECT_EQ(testkit::ReadFile(current + ".1"), line + line + line);
}

TEST(HostlogWrite, AFullDiskLosesLogTextOnly) {
  TempDir d;
  fs::create_directories(d / "logs");
  // The link leads to a character device, which openLocked refuses because it is not a regular
  // file. Write therefore tries to open it again, is refused again, drops the text and still
  // reports its full length.
  fs::create_symlink("/dev/full", d / "logs/host.log");
  auto o = hostlog::Open(d.path);
  ASSERT_TRUE(o.log);
  auto r = o.log->Write("diskroom: something\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 20u);
}

TEST(HostlogWrite, ALineCutShortByAnErrorDoesNotRunIntoTheNext) {
  TempDir d;
  auto log = hostlog::Open(d.path).log;
  log->Write("first\n");
  // A real short write: the file-size limit stops the write part-way.
  pid_t pid = ::fork();
  // The child changes its own signal handling and limit, so the test process keeps its own. With
  // SIGXFSZ ignored, a write at the limit returns an error instead of ending the child.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    // The file has 6 bytes already, so 5 of the next 11 fit: "01234" is written and the following
    // attempt fails.
    lim.rlim_cur = 6 + 5;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    log->Write("0123456789\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    // With the limit lifted, this write first adds the newline that the cut line lacks.
    log->Write("next\n");
    // Leaves without running destructors or gtest's exit work, which belong to the parent.
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), "first\n01234\nnext\n");
}

TEST(HostlogWrite, AfterCloseWritesAreDroppedAndSucceed) {
  TempDir d;
  auto log = hostlog::Open(d.path).log;
  log->Write("a\n");
  EXPECT_TRUE(log->Close());
  auto r = log->Write("b\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), "a\n");
}

TEST(HostlogWrite, AFailedOpenIsRetriedAtTheNextWrite) {
  TempDir d;
  FaultReset reset;
  // Every open fails, in Open and again in the first Write, so "lost" never gets a file. Nothing
  // of it was written, hence no extra newline before "kept".
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Open ? EROFS : 0; });
  auto o = hostlog::Open(d.path);
  ASSERT_TRUE(o.log);
  EXPECT_TRUE(base::HasErrno(o.err, EROFS));
  o.log->Write("lost\n");
  store::SetFault(nullptr);
  o.log->Write("kept\n");
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), "kept\n");
}

TEST(HostlogTail, LastLinesOfTheCurrentFile) {
  TempDir d;
  auto log = hostlog::Open(d.path, {.max = 1 << 30}).log;
  EXPECT_TRUE(log->Tail(500)->empty());  // empty file

  fs::remove(d / "logs/host.log");
  EXPECT_TRUE(log->Tail(500)->empty());  // missing file: no error

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line " + std::to_string(i) + "\n";
  // The two blank lines at the end are stripped before counting, so ten lines remain.
  testkit::WriteFile(d / "logs/host.log", ten + "\n\n");
  auto t = *log->Tail(500);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t.front(), "line 0");
  EXPECT_EQ(t.back(), "line 9");
  EXPECT_EQ(*log->Tail(2), (std::vector<std::string>{"line 8", "line 9"}));

  // 1 MiB of 100-byte lines: only lines wholly inside the last 256 KiB.
  std::string big;
  // Each line is 8 digits, a space, 90 letters and a newline. The loop stops at 10486 lines,
  // 1048600 bytes, so the window begins 56 bytes into a line; the other 44 are dropped and 2621
  // whole lines remain.
  for (int i = 0; big.size() < (1u << 20); ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%08d %s\n", i, std::string(90, 'x').c_str());
    big += buf;
  }
  testkit::WriteFile(d / "logs/host.log", big);
  auto lines = *log->Tail(100000);
  size_t window = hostlog::TailWindow;
  std::string_view last(big);
  last = last.substr(big.size() - window);
  last = last.substr(last.find('\n') + 1);
  EXPECT_EQ(lines.size(), size_t(std::count(last.begin(), last.end(), '\n')));
  EXPECT_EQ(lines.front(), std::string(last.substr(0, last.find('\n'))));
  // 99 and not 100, as Tail leaves out the newline; a shorter one would be a fragment from the
  // window's edge.
  for (auto& l : lines) ASSERT_EQ(l.size(), 99u);
  EXPECT_EQ(log->Tail(500)->size(), 500u);
}

TEST(HostlogSizeAndAll, SkipMissingFiles) {
  TempDir d;
  auto log = hostlog::Open(d.path).log;
  testkit::WriteFile(d / "logs/host.log", "now\n");
  testkit::WriteFile(d / "logs/host.log.1", "one\n");
  testkit::WriteFile(d / "logs/host.log.3", "three\n");
  testkit::WriteFile(d / "logs/host.log.4", "four\n");
  // The missing ".2" adds nothing to the sum and no error to All, which runs from ".4" down to the
  // current file.
  EXPECT_EQ(log->Size(), 4 + 4 + 6 + 5);
  EXPECT_EQ(*log->All(), "four\nthree\none\nnow\n");
}

TEST(HostlogBeside, WritesBothAndNeverFails) {
  TempDir d;
  auto log = hostlog::Open(d.path).log;
  std::string second;
  // This sink takes the text and then reports an error, which must not reach the caller of w.
  auto w = hostlog::Beside(log, [&](std::string_view b) -> Result<size_t> {
    second += b;
    return Fail(base::Errno(EPIPE));
  });
  auto r = w("x: hello\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9u);
  EXPECT_EQ(second, "x: hello\n");
  EXPECT_EQ(testkit::ReadFile(d / "logs/host.log"), "x: hello\n");
}

TEST(HostlogLineLogger, PrefixDateTimeAndOneWritePerLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The time zone is fixed above because the stamp is in local time; tzset makes the C library
  // take up the new TZ.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1706695205)));  // 2024-01-31 10:00:05 UTC
  std::vector<std::string> writes;
  // LineLogger does not redact by itself: the password below is hidden by the wrapper made here.
  auto sink = redact::Writer([&](std::string_view b) -> Result<size_t> {
    writes.emplace_back(b);
    return b.size();
  });
  hostlog::LineLogger logger(sink, "quillmere: ", clock);
  logger.Printf("diskroom: %s (%v)", "the disk is full", base::Errno(ENOSPC));
  // This message brings its own newline and the one before does not; both must end in exactly one.
  logger.Print("api: password=x\n");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "quillmere: 2024/01/31 10:00:05 diskroom: the disk is full (no space left on device)\n");
  EXPECT_EQ(writes[1], "quillmere: 2024/01/31 10:00:05 api: password=[hidden]\n");
}
