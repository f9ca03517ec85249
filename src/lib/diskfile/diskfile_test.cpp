/*
 * Creates one entry of each common file type in a temporary folder and checks both overloads of
 * Regular against it. Only the plain file may pass, whether the information comes from lstat or
 * from the standard library.
 */
#include "lib/diskfile/diskfile.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

TEST(DiskfileRegular, OnlyPlainFiles) {
  std::string t = (fs::temp_directory_path() / "diskfile-test-XXXXXX").string();
  std::string d = ::mkdtemp(t.data());
  std::ofstream(d + "/file") << "x";
  fs::create_directory(d + "/dir");
  fs::create_symlink(d + "/file", d + "/link");
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sock = d + "/sock";
  // Strictly less leaves room for the terminating zero, which the zeroed structure already holds.
  ASSERT_LT(sock.size(), sizeof a.sun_path);
  std::copy(sock.begin(), sock.end(), a.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  struct Case {
    std::string path;
    bool want;
  } cases[] = {{d + "/file", true}, {d + "/dir", false}, {d + "/link", false},
               {d + "/pipe", false}, {sock, false},       {"/dev/null", false}};
  for (const auto& c : cases) {
    struct stat st;
    // lstat and symlink_status describe the link itself; following it would report the plain file
    // behind it.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(qm::diskfile::Regular(st, c.path), c.want) << c.path;
    EXPECT_EQ(qm::diskfile::Regular(fs::symlink_status(c.path), c.path), c.want) << c.path;
  }
  ::close(s);
  fs::remove_all(d);
}
