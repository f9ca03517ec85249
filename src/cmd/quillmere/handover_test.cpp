/*
 * Checks the hand-over against real files in a temporary folder: what is written comes back once,
 * each kind of worthless record is refused and removed, and a failed start returns an error. Ages
 * are made by passing a later "now", so no test waits.
 */
#include "cmd/quillmere/handover.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char t[] = "/tmp/qm-handover-XXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { fs::remove_all(path); }
  std::string file() const { return path + "/restart.json"; }
};

TEST(Handover, RoundTripAndRules) {
  // One token at the minimum length of 32 and one just below it.
  const std::string tok32(32, 'a'), tok31(31, 'a');
  Dir d;
  // Taken before the write, so a slow write cannot age the record past the
  // minute the check allows.
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(writeHandover(d.path, "127.0.0.1:4100", tok32));
  struct stat st {};
  ASSERT_EQ(stat(d.file().c_str(), &st), 0);
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto h = takeHandover(d.path, now + 59s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->addr, "127.0.0.1:4100");
  EXPECT_EQ(h->token, tok32);
  EXPECT_FALSE(fs::exists(d.file()));  // taken once
  EXPECT_FALSE(takeHandover(d.path));

  struct {
    const char* name;
    std::string text;
    std::chrono::seconds age;
  } refused[] = {
      {"too old", R"({"addr":"127.0.0.1:1","token":")" + tok32 + R"("})", 61s},
      {"short token", R"({"addr":"127.0.0.1:1","token":")" + tok31 + R"("})", 0s},
      {"no address", R"({"addr":"","token":")" + tok32 + R"("})", 0s},
      {"not JSON", "restart!", 0s},
  };
  for (auto& c : refused) {
    std::ofstream(d.file()) << c.text;
    EXPECT_FALSE(takeHandover(d.path, std::chrono::system_clock::now() + c.age)) << c.name;
    EXPECT_FALSE(fs::exists(d.file())) << c.name << ": the worthless file is removed";
  }
  // Exactly 60 s old still counts.
  ASSERT_TRUE(writeHandover(d.path, "[::1]:9", tok32));
  ASSERT_EQ(stat(d.file().c_str(), &st), 0);
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Counts from the file's own modification time, which makes the age exactly 60 s; the cast fits
  // the sum to the clock's own precision.
  EXPECT_TRUE(takeHandover(d.path, std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime + 60s)));
}

TEST(Handover, StartAgainReportsFailure) {
  // The path must not exist: a successful start would replace the test process.
  auto st = startAgain("/nonexistent/quillmere", {"serve"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no such file or directory");
}

}  // namespace
}  // namespace qm::quillmere
