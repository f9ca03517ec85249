// Plain files and free space: what readers and writers of files check first.
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "lib/store/store.hpp"

namespace fs = std::filesystem;

// Puts each kind of file in a fresh folder and asks both overloads of Regular about it, so the
// stat form and the std::filesystem form have to agree.
TEST(StoreRegular, OnlyPlainFiles) {
  std::string t = (fs::temp_directory_path() / "regular-test-XXXXXX").string();
  std::string d = ::mkdtemp(t.data());
  std::ofstream(d + "/file") << "x";
  fs::create_directory(d + "/dir");
  fs::create_symlink(d + "/file", d + "/link");
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string sock = d + "/sock";
  // sun_path is a short fixed array. The strict comparison leaves room for the zero byte that a{}
  // already put after the copied name.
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
    // lstat describes the link itself. stat would follow it to the plain file, and the false
    // wanted for /link could not come out.
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(qm::store::Regular(st, c.path), c.want) << c.path;
    EXPECT_EQ(qm::store::Regular(fs::symlink_status(c.path), c.path), c.want) << c.path;
  }
  ::close(s);
  fs::remove_all(d);
}

TEST(StoreFree, CountsAvailableBlocksAndReportsMissingPaths) {
  auto got = qm::store::Free("/");
  ASSERT_TRUE(got) << got.error().Text();
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  // Other programs write meanwhile; the figure is within a block count of the unit.
  EXPECT_EQ(*got % st.f_frsize, 0u);
  EXPECT_GT(*got, 0u);

  // A path that does not exist must come back as an error holding the errno of statvfs, not as
  // zero free bytes.
  auto missing = qm::store::Free("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(qm::base::HasErrno(missing.error(), ENOENT));
}
