/*
 * These tests run small functions through AsThrowawayUser and compare the string, or the absence
 * of one, that the caller gets back.
 */
#include "lib/testkit/testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm::testkit {
namespace {

TEST(ThrowawayUser, RunsAsAnotherUserWhoMayBeRefused) {
  TempDir d("testkit");
  // The throwaway user has to pass through the folder: left at 0700, the open of either file would
  // fail with EACCES.
  ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
  WriteFile(d / "open", "o");
  WriteFile(d / "closed", "c");
  // Explicit modes keep the outcome independent of the umask.
  ASSERT_EQ(::chmod((d / "open").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((d / "closed").c_str(), 0600), 0);
  auto got = AsThrowawayUser([&] {
    std::string out = std::to_string(::getuid()) + " " + std::to_string(::getgid()) + " " +
                      std::to_string(::getgroups(0, nullptr));
    for (const char* name : {"open", "closed"}) {
      int fd = ::open((d / name).c_str(), O_RDONLY | O_CLOEXEC);
      out += fd >= 0 ? " read" : errno == EACCES ? " refused" : " other";
      if (fd >= 0) ::close(fd);
    }
    return out + " " + std::getenv("HOME");
  });
  ASSERT_TRUE(got);
  const std::string id = std::to_string(ThrowawayUid);
  EXPECT_EQ(*got, id + " " + id + " 0 read refused /nonexistent");
  // The caller is who it was.
  EXPECT_EQ(ReadFile(d / "closed"), "c");
}

TEST(ThrowawayUser, AnAnswerOnlyFromAChildThatEndedWell) {
  EXPECT_EQ(AsThrowawayUser([] { return std::string(); }), std::string());
  // More than a pipe's usual 64 KiB, so the parent must drain it while the child is still writing.
  EXPECT_EQ(AsThrowawayUser([] { return std::string(100000, 'x'); }), std::string(100000, 'x'));
  // A non-zero exit, then a death by signal: neither gives an answer, unlike the empty string
  // above, which arrives as a length of zero.
  EXPECT_FALSE(AsThrowawayUser([]() -> std::string { ::_exit(1); }));
  EXPECT_FALSE(AsThrowawayUser([]() -> std::string {
    ::raise(SIGKILL);
    return "never";
  }));
  // A child that does not answer in time is ended.
  EXPECT_FALSE(AsThrowawayUser(
      []() -> std::string {
        ::pause();
        return "never";
      },
      ThrowawayUid, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace qm::testkit
