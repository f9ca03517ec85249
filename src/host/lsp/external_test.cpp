// Files outside the checkouts that a server named: which may be shown and
// what is refused, the file itself looked at rather than its name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/lsp/canned_test.hpp"

namespace qm::lsp {
namespace {

using fake::Canned;
using fake::failure;
namespace fs = std::filesystem;

// Point empties the whole set when it is already full and only then inserts, so one path too many
// forgets all the earlier ones and leaves just the newest.
TEST(Pointed, EmptiedWhenItHoldsFiveHundred) {
  Canned f;
  for (size_t i = 0; i < MaxPointed; ++i) f.m->Point("/lib/f" + std::to_string(i) + ".go");
  EXPECT_TRUE(f.m->Pointed("/lib/f0.go"));
  // The path is cleaned as text to /lib/f499.go before the lookup, so no /lib/sub has to exist.
  EXPECT_TRUE(f.m->Pointed("/lib/./sub/../f499.go")) << "cleaned";
  f.m->Point("/lib/f500.go");  // the 501st
  EXPECT_FALSE(f.m->Pointed("/lib/f0.go"));
  EXPECT_FALSE(f.m->Pointed("/lib/f499.go"));
  EXPECT_TRUE(f.m->Pointed("/lib/f500.go"));
}

TEST(External, OnlyAPointedRegularTextFileWithinItsCap) {
  Canned f;
  std::string out = f.dir("outside");
  // Writes the file and points at it in one step, so a case built with put can fail only on what
  // the file holds or its size.
  auto put = [&](const std::string& name, const std::string& bytes) {
    testkit::WriteFile(out + "/" + name, bytes);
    f.m->Point(out + "/" + name);
    return out + "/" + name;
  };
  std::string ok = put("ok.go", "package ok\n");
  // Sparse, to spare the disk: NULs are text too.
  std::string atCap = put("cap.txt", "a"), overCap = put("over.txt", "a");
  fs::resize_file(atCap, uintmax_t(MaxExternalBytes));
  // One byte over: the size from fstat is already above the cap, so this is refused before any
  // read.
  fs::resize_file(overCap, uintmax_t(MaxExternalBytes) + 1);
  // The length is given because the literal holds a NUL, which would otherwise end the string
  // after two bytes. 0xff never occurs in UTF-8.
  std::string binary = put("bin", std::string("\xff\xfe\x00", 3));
  fs::create_directories(out + "/folder");
  f.m->Point(out + "/folder");
  // Nothing ever writes to this fifo, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((out + "/fifo").c_str(), 0600), 0);
  f.m->Point(out + "/fifo");
  // A link that was pointed at, to a folder: the folder is what is looked at.
  fs::create_symlink(out + "/folder", out + "/link");
  f.m->Point(out + "/link");
  fs::create_symlink(ok, out + "/okLink");
  f.m->Point(out + "/okLink");
  // Exists and is readable but is not pointed at, which shows that the refusal does not depend on
  // the disk.
  std::string never = out + "/never.go";
  testkit::WriteFile(never, "package never\n");
  // Pointed at but never created, so the open itself fails with ENOENT.
  f.m->Point(out + "/gone.go");

  const std::string forbidden = "forbidden: only a file a language server pointed to can be shown";
  struct Case {
    std::string path, want;
  } cases[] = {
      {ok, "ok"},
      {out + "/sub/../ok.go", "ok"},
      {out + "/okLink", "ok"},
      {atCap, "ok"},
      {overCap, "too_large: the file is too large to show"},
      {binary, "invalid: the file is not text"},
      {out + "/folder", "invalid: it is not a file"},
      {out + "/fifo", "invalid: it is not a file"},
      {out + "/link", "invalid: it is not a file"},
      {out + "/gone.go", "not_found: the file is no longer there"},
      {never, forbidden},
      {"ok.go", forbidden},
      {"", forbidden},
      {ok + std::string(1, '\0') + "x", forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(f.m->External(c.path)), c.want) << c.path;
  EXPECT_EQ(f.m->External(ok)->Text, "package ok\n");
  EXPECT_EQ(f.m->External(atCap)->Text.size(), size_t(MaxExternalBytes));
}

// Only a missing file gets a code when the open fails. Other errno values go through PathErr, so
// the caller sees a plain error with the path and the system's reason.
TEST(External, AFileTheHostMayNotReadIsAFailureOfItsOwn) {
  Canned f;
  // The folders are opened to other users so that the refusal comes from the file's own 0600 mode
  // and not from a folder on the way.
  std::string out = f.dir("outside");
  ::chmod(out.c_str(), 0755);
  ::chmod(f.home.path.c_str(), 0755);
  testkit::WriteFile(out + "/secret.go", "package secret\n");
  ::chmod((out + "/secret.go").c_str(), 0600);
  f.m->Point(out + "/secret.go");
  auto got = testkit::AsThrowawayUser([&] {
    auto r = f.m->External(out + "/secret.go");
    if (r) return std::string("read");
    return std::string(api::AsCoded(r.error()) ? "coded: " : "plain: ") + r.error().Text();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "plain: open " + out + "/secret.go: permission denied");
}

}  // namespace
}  // namespace qm::lsp
