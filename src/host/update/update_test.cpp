/*
 * Tests the version rules, the release list and the daily update window. The list tests run
 * against a scripted local server whose answer is swapped between calls, and they check both the
 * parsed releases and the request sent. The window test keeps its state in a temporary directory
 * and moves the recorded time around a fake clock instead of waiting.
 */
#include <gtest/gtest.h>

#include "host/update/update.hpp"
#include "host/update/updater.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/testkit/testkit.hpp"
#include "lib/testkit/httpscript.hpp"

namespace qm::update {
namespace {

TEST(Version, ReleasesOfThisProgram) {
  struct Case {
    const char* v;
    bool release;
  } cases[] = {
      {"v1.0.38", true},         {"v1.2", true},           {"v10.0.1", true},
      {"v1.2.0-rc.1", true},     {"v1.2.3+build.5", true}, {"v1.2.3-beta-2", true},
      {"v1", false},             {"v0.9.0", false},        {"v00.1", false},
      {"1.0.38", false},         {"dev", false},           {"", false},
      {"v1.2.3.4", false},       {"v1.2.3-4-gabc123", false}, {"v1.2.3-4-gabc123-dirty", false},
      {"v1.2.3-dirty", false},   {"v1.2.3-rc1-dirty", false}, {"v1.2.3-rc1-2-g0f0f", false},
      {"v1.x", false},           {" v1.2.3", false},
  };
  // The text must come back unchanged even when the version is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(version(c.v).release, c.release) << c.v;
    EXPECT_EQ(version(c.v).text, c.v);
  }
  EXPECT_TRUE(Newer("v1.0.39", "v1.0.38"));
  // Both sides must be release versions, so a higher number does not win against "1.0.38", which
  // lacks the "v", or "v0.9.0", whose major number is 0.
  EXPECT_FALSE(Newer("v1.0.39", "1.0.38"));
  EXPECT_FALSE(Newer("v1.0.39", "v0.9.0"));
}

TEST(Version, NewestFirstKeepsTies) {
  std::vector<selfupdate::Release> rs;
  // "v1.0.10" and "v1.0.10+b" rank the same and must stay in input order; the release candidate
  // ranks below both, and 10 ranks above 9 as a number, not as text.
  for (const char* v : {"v1.0.2", "v1.0.10", "v1.0.10+b", "v1.1", "v1.0.9", "v1.0.10-rc.1"}) rs.push_back({.Version = v});
  newestFirst(rs);
  std::vector<std::string> got;
  for (const auto& r : rs) got.push_back(r.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"v1.1", "v1.0.10", "v1.0.10+b", "v1.0.10-rc.1", "v1.0.9", "v1.0.2"}));
}

TEST(Releases, FromTheListFirstPage) {
  std::string list = R"([
    {"tag_name":"v1.0.38","body":"old","html_url":"https://x/38","draft":false,
     "assets":[{"name":"checksums.txt","browser_download_url":"https://x/38/checksums.txt","size":90}]},
    {"tag_name":"v1.0.40","draft":true},
    {"tag_name":"v1.0.41-rc.1"},
    {"tag_name":"v0.9.9"},
    {"tag_name":"nightly"},
    {"tag_name":"v1.0.39","body":"new","html_url":"https://x/39","assets":[]}
  ])";
  std::string answer = testkit::Answer("200 OK", list);
  // Captures answer by reference, so the failure cases below change the reply by assigning to it.
  testkit::ScriptedServer srv([&](const testkit::SeenRequest&) { return answer; });
  auto got = releases(Ctx::Background(), srv.URL(), "makers/quillmere");
  ASSERT_TRUE(got) << got.error().Text();
  // Two of six entries remain: v1.0.40 is a draft, v1.0.41-rc.1 has a hyphen, v0.9.9 has major
  // number 0 and "nightly" is no version.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Version, "v1.0.39");
  EXPECT_EQ((*got)[1].Notes, "old");
  ASSERT_EQ((*got)[1].Assets.size(), 1u);
  EXPECT_EQ((*got)[1].Assets[0].Size, 90);
  EXPECT_FALSE((*got)[1].sums);
  auto seen = srv.Seen();
  // One request only: further pages are not fetched.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/repos/makers/quillmere/releases?per_page=100");
  EXPECT_EQ(seen[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].Header("user-agent"), "quillmere-updater");

  // The last body is valid JSON for an empty list but has 8,388,610 bytes, two over the limit, so
  // only the size check can make it fail.
  struct Case {
    std::string answer, want;
  } cases[] = {
      {testkit::Answer("500 Internal Server Error", ""), "the release list answered 500"},
      {testkit::Answer("200 OK", "{\"not\":\"a list\"}"), "the release list could not be read"},
      {testkit::Answer("200 OK", "[" + std::string(8 << 20, ' ') + "]"), "the release list could not be read"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto r = releases(Ctx::Background(), srv.URL(), "makers/quillmere");
    ASSERT_FALSE(r);
    // Text() is compared with the outer message alone; the wrapped cause is not part of it.
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(releases(Ctx::Background(), "http://127.0.0.1:1", "a/b").error().Text(), "the release list could not be reached");
}

// At most one try a day; a clock set wrong by more than a day must not stop
// the tries for good.
TEST(Window, DueAtMostOnceADay) {
  using namespace std::chrono_literals;
  testkit::TempDir t;
  testkit::EnvVar off("QUILLMERE_UPDATE", nullptr);
  base::FakeClock clock;
  std::string last = t / "last-try";
  EXPECT_TRUE(WindowDue(t.path, clock));  // never tried
  // The window is closed while the recorded time is less than a day away in either direction: 1 h
  // ago and 23 h ahead block, 24 h ago and 25 h ahead do not. The first case also shows that text
  // after the first line does not spoil the time, since an unreadable time counts as due.
  struct Case {
    std::string text;
    bool due;
  } cases[] = {
      {base::FormatRFC3339UTC(clock.Now() - 1h) + "\nthe release has no window for this machine", false},
      {base::FormatRFC3339UTC(clock.Now() - 24h), true},
      {base::FormatRFC3339UTC(clock.Now() + 23h), false},
      {base::FormatRFC3339UTC(clock.Now() + 25h), true},
      {"not a time", true},
  };
  for (const auto& c : cases) {
    testkit::WriteFile(last, c.text);
    EXPECT_EQ(WindowDue(t.path, clock), c.due) << c.text;
  }
  // Garbage alone would make a try due, so the false result below comes from the variable, which
  // is matched here with a capital letter.
  testkit::WriteFile(last, "garbage");
  testkit::EnvVar offNow("QUILLMERE_UPDATE", "Off");
  EXPECT_FALSE(WindowDue(t.path, clock));
}

}  // namespace
}  // namespace qm::update
