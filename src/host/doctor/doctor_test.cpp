#include "host/doctor/doctor.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <sstream>

#include "lib/base/error.hpp"

namespace qm::doctor {
namespace {

using namespace std::chrono_literals;
using proto::DoctorCheck;

struct FakeFolder : Folder {
  Result<uint64_t> free = uint64_t(100) << 30;
  std::string Path() override { return "/home/ann/.config/quillmere-ide"; }
  Status Writable() override { return {}; }
  Result<bool> Private() override { return true; }
  Result<uint64_t> Free() override { return free; }
  Result<std::vector<std::string>> SetAside() override { return std::vector<std::string>{}; }
};

struct FakeRelay : RelayLink {
  doctor::Ping ping;
  Result<RemoteSettings> Remote() override { return RemoteSettings{true, "wss://relay.example.com:443/v1"}; }
  Result<doctor::Ping> Ping(const Ctx&, const std::string&) override { return ping; }
};

struct FakeClaude : ClaudeCode {
  proto::ClaudeStatus st;
  proto::ClaudeStatus Claude(const Ctx&) override { return st; }
};

struct FakeWorkspace : Workspace {
  std::vector<Project> projects;
  std::vector<std::string> keyed;
  Result<std::vector<Project>> Projects() override { return projects; }
  bool KeySaved(const std::string& id) override { return std::find(keyed.begin(), keyed.end(), id) != keyed.end(); }
  ProjectFolder Folder(const Ctx&, const std::string&) override { return {true, false, {""}}; }
  std::vector<LanguageServer> Servers(const std::string&, const std::vector<std::string>&) override { return {}; }
};

struct FakeGit : GitProgram {
  Result<std::string> v;
  Result<std::string> GitVersion(const Ctx&) override { return v; }
};

std::vector<DoctorCheck> examine(const Sources& s) {
  guard::Tasks tasks;
  return Examine(Ctx::Background(), "v1.0.38", s, tasks).Checks;
}

TEST(Doctor, DiskSpaceBounds) {
  constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;
  struct Case {
    uint64_t free;
    std::string status, detail;
  } cases[] = {
      {999 * MiB, "fail", "1.0 GB free"},
      {GiB, "warn", "1.0 GB free"},
      {uint64_t(4.99 * double(GiB)), "warn", "5.0 GB free"},
      {5 * GiB, "ok", "5.0 GB free"},
  };
  for (const auto& c : cases) {
    auto f = std::make_shared<FakeFolder>();
    f->free = c.free;
    auto lines = examine({.Folder = f, .Home = "/home/ann"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].Name, "Disk space");
    EXPECT_EQ(lines[1].Status, c.status) << c.free;
    EXPECT_EQ(lines[1].Detail, c.detail) << c.free;
    // The home folder is shortened in the fix too.
    EXPECT_EQ(lines[1].Fix, c.status == "ok" ? "" : "Free some space on the drive that holds ~/.config/quillmere-ide.");
  }
}

TEST(Doctor, ClockSkew) {
  struct Case {
    std::chrono::nanoseconds skew;
    std::string status, detail;
  } cases[] = {
      {60400ms, "ok", "within 1m0s of the relay"},
      {61s, "warn", "1m1s behind the relay"},
      {-5min, "warn", "5m0s ahead of the relay"},
      {5min + 1s, "fail", "5m1s behind the relay"},
      {200ms, "ok", "within 1s of the relay"},
      {-45s, "ok", "within 45s of the relay"},
  };
  for (const auto& c : cases) {
    auto l = clock(c.skew);
    EXPECT_EQ(l.Name, "Clock");
    EXPECT_EQ(l.Status, c.status) << c.detail;
    EXPECT_EQ(l.Detail, c.detail);
    EXPECT_EQ(l.Fix.empty(), c.status == "ok");
  }
}

TEST(Doctor, RelayAnswerTime) {
  for (auto [took, status] : {std::pair{2000ms, "ok"}, std::pair{2001ms, "warn"}}) {
    auto r = std::make_shared<FakeRelay>();
    r->ping = {took, 0s};
    auto lines = examine({.Relay = r});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Status, status);
    EXPECT_EQ(lines[0].Detail, "relay.example.com answered in " + std::to_string(took.count()) + " ms");
    EXPECT_EQ(lines[1].Name, "Clock");
  }
}

TEST(Doctor, SignedOutWithSavedKeys) {
  auto c = std::make_shared<FakeClaude>();
  c->st.Installed = true;
  c->st.Version = "2.1.400";
  c->st.SignedIn = false;
  auto w = std::make_shared<FakeWorkspace>();
  w->projects = {{"a", "A", "/p/a"}, {"n", "N", "/p/n"}, {"b", "B", "/p/b"}, {"c", "C", "/p/c"}};
  w->keyed = {"a", "b", "c"};
  auto lines = examine({.Claude = c, .Workspace = w});
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], (DoctorCheck{"Claude Code", "ok", "2.1.400", ""}));
  EXPECT_EQ(lines[1].Name, "Claude sign-in");
  EXPECT_EQ(lines[1].Status, "warn");
  EXPECT_EQ(lines[1].Detail, "signed out; sessions start only in A, B and C, which have an API key saved");

  // Without keys it fails; without a sign-in answer there is no second line;
  // an old version fails with the minimum.
  w->keyed.clear();
  EXPECT_EQ(examine({.Claude = c, .Workspace = w})[1], (DoctorCheck{"Claude sign-in", "fail", "signed out",
                                                                    "Run claude auth login in a terminal and sign in."}));
  c->st.SignedIn.reset();
  EXPECT_EQ(examine({.Claude = c})[0].Name, "Claude Code");
  EXPECT_EQ(examine({.Claude = c}).size(), 1u);
  c->st.Version = "2.0.1";
  auto old = examine({.Claude = c});
  EXPECT_EQ(old[0].Status, "fail");
  EXPECT_EQ(old[0].Detail, "2.0.1 is older than 2.1.269");
}

TEST(Doctor, HomeFolderShortened) {
  struct Case {
    std::string home, in, out;
  } cases[] = {
      {"/home/ann", "/home/ann/x", "~/x"},
      {"/home/ann", "/HOME/ANN", "~"},
      {"/home/ann", "/home/anna/x", "/home/anna/x"},
      {"/home/ann", "see /home/ann.", "see /home/ann."},  // "." may belong to a name: left as it is
      {"/home/ann/", "/home/ann/x and /home/ann", "~/x and ~"},
      {"/home/ann", "at \\home\\ann\\x: /home/ann\u00e9 /home/ann\u2192", "at ~\\x: /home/ann\u00e9 ~\u2192"},
      {"C:\\Users\\Ann", "c:/users/ann/x, C:\\Users\\Ann", "~/x, ~"},
      {"Kim", "\u212aim/x", "~/x"},  // the Kelvin sign folds to k
      {"/home/sam", "/home/\u017fam/x /home/sam_x /home/sam-x /home/sam9 /home/sa", "~/x /home/sam_x /home/sam-x /home/sam9 /home/sa"},
      {"/home/ann", "\\HOME\\ANN", "~"},
      {"/home/zo\u00eb", "/HOME/ZO\u00cb/x and /home/zoe", "~/x and /home/zoe"},
      {"", "/home/ann/x", "/home/ann/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(dropHome(c.in, c.home), c.out) << c.home << " " << c.in;

  // Texts made of the pieces that matter, against the pattern applied at every place a match may begin.
  auto byPattern = [](const std::string& text, const std::string& home) {
    RE2 re(homePattern(home));
    std::string out;
    re2::StringPiece m[2];
    size_t i = 0;
    while (i < text.size()) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && re.Match(text, i, text.size(), RE2::ANCHOR_START, m, 2)) {
        out += '~';
        out.append(m[1].data(), m[1].size());
        i = size_t(m[0].data() - text.data()) + m[0].size();
      } else {
        out += text[i++];
      }
    }
    return out;
  };
  const char* pieces[] = {"/home/ann", "/HOME/aNN", "\\home\\ann", "/home/an", "/home/sam", "/home/\u017fam", "kim", "\u212aim",
                          "/home/zo\u00eb", "/HOME/ZO\u00cb", "c:/users/ann", "/", "\\", "_", ".", "-", " ", "x", "9",
                          "\u00e9", "\u2192", "\u0345"};
  std::mt19937 rng(7);
  for (const std::string home : {"/home/ann", "/home/sam", "kim", "/home/zo\u00eb", "C:\\Users\\Ann"})
    for (int n = 0; n < 400; n++) {
      std::string text;
      for (int k = int(rng() % 9); k >= 0; k--) text += pieces[rng() % std::size(pieces)];
      EXPECT_EQ(dropHome(text, home), byPattern(text, home)) << home << " " << text;
    }
}

TEST(Doctor, ErrorShowsItsFirstLineOnly) {
  auto g = std::make_shared<FakeGit>();
  g->v = Fail(base::New("  git could not start.\nsecond line\n"));
  auto lines = examine({.Git = g});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Detail, "git could not start");
  EXPECT_EQ(lines[0].Status, "fail");
}

TEST(Doctor, EveryLineCleanedOfSecretsAndTheHomeFolder) {
  auto g = std::make_shared<FakeGit>();
  g->v = Fail(base::New("git: fatal: could not read https://ann:hunter2@example.com/r.git from /home/ann/src"));
  auto f = std::make_shared<FakeFolder>();
  f->free = uint64_t(2) << 30;
  auto lines = examine({.Git = g, .Folder = f, .Home = "/home/ann"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Detail, "git: fatal: could not read https://[hidden]@example.com/r.git from ~/src");
  EXPECT_EQ(lines[1], (DoctorCheck{"Data folder", "ok", "~/.config/quillmere-ide", ""}));
  EXPECT_EQ(lines[2].Fix, "Free some space on the drive that holds ~/.config/quillmere-ide.");
}

// A check that answers only once its context has ended and the test lets it.
struct Hung : Check {
  base::Event release;
  std::string Name() const override { return "git"; }
  std::vector<DoctorCheck> Run(const Ctx& ctx) override {
    ctx.Wait();
    release.Wait(Ctx::Background());
    return {{"git", "ok", "late", ""}};
  }
};
struct Quick : Check {
  std::string Name() const override { return "Host"; }
  std::vector<DoctorCheck> Run(const Ctx&) override { return {{"Host", "ok", "running on port 1", ""}}; }
};
struct Throws : Check {
  std::string Name() const override { return "Relay"; }
  std::vector<DoctorCheck> Run(const Ctx&) override { throw std::runtime_error("boom"); }
};

TEST(Doctor, LateAndFailedChecksAreReportedAsLate) {
  auto hung = std::make_shared<Hung>();
  guard::Tasks tasks;
  auto lines = run(Ctx::Background(), {hung, std::make_shared<Quick>(), std::make_shared<Throws>()}, tasks, 50ms);
  hung->release.Set();
  tasks.Close();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (DoctorCheck{"git", "warn", "did not answer in time",
                                   "Run quillmere doctor again. If it does not answer again, send the Quillmere log "
                                   "to support."}));
  EXPECT_EQ(lines[1].Detail, "running on port 1");
  EXPECT_EQ(lines[2].Name, "Relay");
  EXPECT_EQ(lines[2].Detail, "did not answer in time");

  // The checks that read local files share a thread: one that throws leaves the rest to answer.
  struct Unwritable : FakeFolder {
    Status Writable() override { throw std::runtime_error("boom"); }
  };
  struct Off : LoginItem {
    Result<bool> On() override { return false; }
  };
  guard::Tasks more;
  auto files = run(Ctx::Background(), Checks({.Folder = std::make_shared<Unwritable>(), .LoginItem = std::make_shared<Off>()}),
                   more, 50ms);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Detail, "did not answer in time");
  EXPECT_EQ(files[1], (DoctorCheck{"Disk space", "ok", "100.0 GB free", ""}));
  EXPECT_EQ(files[2], (DoctorCheck{"Start at sign-in", "ok", "off", ""}));
}

TEST(Doctor, ProjectLines) {
  Project p{"1", "web", "/p/web"};
  struct Case {
    ProjectFolder f;
    std::string status, detail;
  } cases[] = {
      {{false, false, {}}, "fail", "/p/web is not there"},
      {{true, true, {}}, "fail", "/p/web is a file, not a folder"},
      {{true, false, {""}}, "ok", "/p/web, a git repository"},
      {{true, false, {"a"}}, "ok", "/p/web, a folder of 1 git repository"},
      {{true, false, {}}, "warn", "/p/web holds no git repository"},
      {{true, false, {"a", "b"}}, "ok", "/p/web, a folder of 2 git repositories"},
  };
  for (const auto& c : cases) {
    auto l = folderLine(p, c.f);
    EXPECT_EQ(l.Name, "Project web");
    EXPECT_EQ(l.Status, c.status);
    EXPECT_EQ(l.Detail, c.detail);
  }
  auto s = serverLines(p, {{"Go", "gopls", "gopls is not installed. Install it with: go install golang.org/x/tools/gopls@latest"},
                           {"Python", "basedpyright-langserver", ""}});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (DoctorCheck{"Language server for Go in web", "warn", "gopls cannot start",
                               "gopls is not installed. Install it with: go install golang.org/x/tools/gopls@latest"}));
  EXPECT_EQ(s[1], (DoctorCheck{"Language server for Python in web", "ok", "basedpyright-langserver", ""}));
}

TEST(Doctor, PrintLayout) {
  std::ostringstream out;
  Print(out, {{"Host", "warn", "not running", "Run quillmere start, or open Quillmere."}, {"git", "ok", "2.39.5", ""}});
  EXPECT_EQ(out.str(),
            "warn  Host: not running\n"
            "      Run quillmere start, or open Quillmere.\n"
            "ok    git: 2.39.5\n");
}

}  // namespace
}  // namespace qm::doctor
