/*
 * Tests the redirect pages on real files in a temporary folder: their mode, name and content, the
 * escaping of addresses, and both ways of removal. File times are set back to make pages look old,
 * so no test has to wait for the real page life.
 */
#include "host/launcher/page.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "host/launcher/testutil_test.hpp"
#include "host/launcher/window.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::launcher {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Sets both file times back from now. The link itself is changed, not its target, so a link can be
// made old too.
void age(const std::string& path, std::chrono::seconds by) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= by.count();
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Page, WrittenPrivatelyUnderARandomName) {
  TempDir t;
  auto a = WritePage(t.path, "http://127.0.0.1:4100/#token=abc");
  auto b = WritePage(t.path, "http://127.0.0.1:4100/#token=abc");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    std::string name = fs::path(p).filename();
    EXPECT_EQ(name.size(), std::string("open-0123456789abcdef.html").size()) << name;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(p), PageHTML("http://127.0.0.1:4100/#token=abc"));
  }
}

TEST(Page, OnlyWebAddresses) {
  TempDir t;
  for (auto bad : {"javascript:alert(1)", "file:///etc/passwd", "", "http:/x", " http://x/"}) {
    auto r = WritePage(t.path, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "only http and https addresses can be opened");
  }
  // The refusals above came before any file was created.
  EXPECT_TRUE(fs::is_empty(t.path));
  EXPECT_TRUE(WritePage(t.path, "HTTPS://relay.example/verify?code=1&x=2"));
}

TEST(Page, AddressCannotBreakOutOfThePage) {
  // Tries to close the script, the string, the attribute and the tag in turn; each such character
  // must come out percent-encoded.
  std::string html = PageHTML("http://x/</script><script>alert(1)</script>\"'><b>");
  EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("http://x/%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E%22%27%3E%3Cb%3E"), std::string::npos);
  // What a real page address looks like stays as it is.
  std::string page = PageHTML("http://127.0.0.1:4100/#token=0af9&x=1");
  EXPECT_NE(page.find("location.replace(\"http://127.0.0.1:4100/#token=0af9&x=1\")"), std::string::npos);
  EXPECT_NE(page.find("url=http://127.0.0.1:4100/#token=0af9&amp;x=1\""), std::string::npos);
}

TEST(Page, SweepRemovesOnlyOldPagesOfOurOwnForm) {
  TempDir t;
  auto fresh = WritePage(t.path, "http://127.0.0.1:1/");
  auto old = WritePage(t.path, "http://127.0.0.1:1/");
  ASSERT_TRUE(fresh && old);
  // One second past the default life of 60 seconds, while the fresh page is well within it.
  age(*old, 61s);
  // All are made an hour old, so age cannot be what spares them: the first has an "X" among its
  // hex digits, the second another form of name, and the third fits the form but is a link.
  std::string other = t / "open-0123456789abcdeX.html", notPage = t / "host.json", link = t / "open-00000000000000aa.html";
  for (const auto& p : {other, notPage}) {
    WriteFile(p, "x");
    age(p, 3600s);
  }
  fs::create_symlink(t / "host.json", link);
  age(link, 3600s);

  EXPECT_EQ(SweepPages(t.path), 1);
  EXPECT_FALSE(fs::exists(*old));
  for (const auto& p : {*fresh, other, notPage}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  // The fresh page is the one left to take; the link and the two other files still do not count.
  EXPECT_EQ(SweepPages(t.path, 0s), 1);  // age 0 takes every page
  EXPECT_EQ(SweepPages(t / "missing"), 0);
}

TEST(Page, RemovedLaterEvenByAnotherProcess) {
  TempDir t;
  auto p = WritePage(t.path, "http://127.0.0.1:1/");
  ASSERT_TRUE(p);
  RemoveLater(*p, 10ms);
  // The deletion happens in a separate process, so the test polls for it.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(*p); }));
}

}  // namespace
}  // namespace qm::launcher
