/*
 * Tests the two report readers, the block merge and its caps, the provider search and the report
 * folders. The first tests feed CoverFiles and goBlock directly; later ones write small reports,
 * links and folders into a TempDir. Caps are tried at the limit and one past it, so an error of
 * one shows on either side. The last two run real go and vitest programs through launchOf and run,
 * then read the result with the reader the launch names, so they need those tools installed. Tests
 * that change TMPDIR put it back before their checks.
 */
#include "host/testrun/coverage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/testrun/goargs.hpp"
#include "host/testrun/launch.hpp"
#include "host/testrun/proc.hpp"

namespace qm::testrun {
namespace {

namespace fs = std::filesystem;
using Spans = std::vector<CoverSpan>;

const std::string Data = std::string(QM_SOURCE_DIR) + "/src/host/testrun/testdata";

// A folder of its own for a test, removed with all it holds at the end. The error_code keeps the
// destructor from throwing when something cannot be removed.
struct TempDir {
  std::string path;
  TempDir() {
    path = (fs::temp_directory_path() / "coverage-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(path.data()), nullptr);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Takes the run count third and the columns last, unlike CoverBlock's own order. With the columns
// left out, blocks of the same lines and statement count share a key and merge.
CoverBlock blk(int64_t from, int64_t to, int64_t count, int64_t stmts = 1, int64_t fromCol = 1, int64_t toCol = 2) {
  return CoverBlock{from, fromCol, to, toCol, stmts, count};
}

// Runs a program to its end, its output discarded.
int run(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}) {
  Exec ex;
  auto p = ex.Start(dir, program, args, env);
  EXPECT_TRUE(p.has_value()) << program;
  if (!p) return -1;
  char buf[65536];
  for (;;) {
    auto n = (*p)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  return (*p)->Wait();
}

TEST(Coverage, MergesBlocksIntoSpans) {
  CoverFiles f;
  // Listed once per test program: one ran it.
  f.add("a.go", "m/a", blk(1, 1, 0, 2));
  f.add("a.go", "m/a", blk(1, 1, 3, 2));
  f.add("a.go", "m/a", blk(3, 5, 1));
  f.add("a.go", "m/a", blk(7, 7, 0));
  // One line, two blocks: one ran, one did not.
  f.add("a.go", "other", blk(9, 9, 1, 1, 1, 5));
  f.add("a.go", "m/a", blk(9, 9, 0, 1, 6, 9));
  f.add("b.go", "m/b", blk(2, 4, 0, 3));
  auto c = f.coverage();
  EXPECT_FALSE(c.Cut);
  ASSERT_EQ(c.Files.size(), 2u);
  const FileCoverage& a = c.Files[0];
  EXPECT_EQ(a.Path, "a.go");
  EXPECT_EQ(a.Package, "m/a");  // the first block's package stays
  EXPECT_EQ(a.Total, 6);
  EXPECT_EQ(a.Covered, 4);
  EXPECT_EQ(a.Spans, (Spans{{1, 1, "covered"}, {3, 5, "covered"}, {7, 7, "missed"}, {9, 9, "partial"}}));
  EXPECT_EQ(c.Files[1], (FileCoverage{"b.go", "m/b", 0, 3, {{2, 4, "missed"}}}));
  // Adjacent lines of one state are one span; a line of another state breaks it.
  CoverFiles g;
  g.add("c.go", "p", blk(1, 2, 1));
  g.add("c.go", "p", blk(3, 4, 1));
  g.add("c.go", "p", blk(4, 6, 0));
  EXPECT_EQ(g.coverage().Files[0].Spans, (Spans{{1, 3, "covered"}, {4, 4, "partial"}, {5, 6, "missed"}}));
}

TEST(Coverage, DropsBlocksThatMakeNoSense) {
  CoverFiles f;
  for (const auto& b : {blk(0, 3, 1), blk(5, 4, 1), blk(1, MaxCoverBlockLine + 1, 1), blk(1, 1, 1, -1)})
    f.add("a.go", "p", b);
  f.add("b.go", "p", blk(MaxCoverBlockLine, MaxCoverBlockLine, 1));
  auto c = f.coverage();
  EXPECT_FALSE(c.Cut);
  ASSERT_EQ(c.Files.size(), 1u);
  EXPECT_EQ(c.Files[0].Spans, (Spans{{MaxCoverBlockLine, MaxCoverBlockLine, "covered"}}));
}

TEST(Coverage, Caps) {
  // Files: the last one that fits is there; the next is dropped.
  for (int64_t n : {MaxCoverFiles, MaxCoverFiles + 1}) {
    CoverFiles f;
    for (int64_t i = 0; i < n; ++i) f.add("f" + std::to_string(i), "p", blk(1, 1, 1));
    auto c = f.coverage();
    EXPECT_EQ(c.Cut, n > MaxCoverFiles) << n;
    EXPECT_EQ(int64_t(c.Files.size()), MaxCoverFiles) << n;
  }
  // Lines spanned: the block that passes the total and every later one go.
  for (int64_t extra : {0, 1}) {
    CoverFiles f;
    const int64_t each = MaxCoverLines / 5;
    for (int i = 0; i < 4; ++i) f.add("a", "p", blk(1, each, 1));
    // The four blocks before span 4,000,000 lines. With extra 0 this one brings 999,999 and b's
    // single line fills the cap of 5,000,000 exactly; with extra 1 it brings 1,000,000 and b's
    // line is one too many.
    f.add("a", "p", blk(1, each - 1 + extra, 1, 1, 2));
    f.add("b", "p", blk(1, 1, 0));
    auto c = f.coverage();
    EXPECT_EQ(c.Cut, extra == 1);
    ASSERT_EQ(c.Files.size(), 2u);  // the block that passes still names its file
    // Two statements, because the four equal blocks merge into one while the fifth starts at
    // another column.
    EXPECT_EQ(c.Files[0].Total, 2);
    EXPECT_EQ(c.Files[1].Total, extra ? 0 : 1);
  }
  // Spans: lists end at the cap, later files keep their counts.
  for (int64_t n : {MaxCoverSpans - 1, MaxCoverSpans}) {
    CoverFiles f;
    // Only even lines are used: the gaps keep each block a span of its own, and the last line,
    // 400,000, stays within the block line cap.
    for (int64_t l = 1; l <= n; ++l) f.add("a", "p", blk(2 * l, 2 * l, 1));
    f.add("b", "p", blk(1, 1, 1, 4));
    auto c = f.coverage();
    EXPECT_EQ(c.Cut, n == MaxCoverSpans);
    EXPECT_EQ(int64_t(c.Files[0].Spans.size()), n);
    EXPECT_EQ(c.Files[1].Spans.size(), n < MaxCoverSpans ? 1u : 0u);
    EXPECT_EQ(c.Files[1].Covered, 4);
  }
}

TEST(Coverage, GoBlockLines) {
  // The third row has extra blanks and trailing text, both accepted, and the fourth a count past
  // 32 bits. "mode: set" has a colon but no number after it, so it is no block.
  struct Row {
    std::string line;
    std::optional<CoverBlock> want;
    std::string file;
  } rows[] = {
      {"example.com/m/a.go:3.24,5.2 1 7", CoverBlock{3, 24, 5, 2, 1, 7}, "example.com/m/a.go"},
      {"c:/m/a.go:1.2,3.4 2 0", CoverBlock{1, 2, 3, 4, 2, 0}, "c:/m/a.go"},  // the last colon
      {"m/a.go:1.2,3.4  2   9 trailing", CoverBlock{1, 2, 3, 4, 2, 9}, "m/a.go"},
      {"m/a.go:1.2,3.4 1 8589934592", CoverBlock{1, 2, 3, 4, 1, 8589934592}, "m/a.go"},
      {"mode: set", std::nullopt, ""},
      {"m/a.go:1.2,3.4 1", std::nullopt, ""},
      {"m/a.go:1.2;3.4 1 1", std::nullopt, ""},
      {"m/a.go:1.x,3.4 1 1", std::nullopt, ""},
      {"no colon 1.2,3.4 1 1", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    auto got = goBlock(r.line);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.line;
    if (!got) continue;
    EXPECT_EQ(got->file, r.file) << r.line;
    EXPECT_EQ(got->block, *r.want) << r.line;
  }
}

TEST(Coverage, OpenReport) {
  TempDir d;
  write(d / "report", "x");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "report", d / "link");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test;
  // openReport turns it down at lstat.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(openReport(d / "report").has_value());
  EXPECT_EQ(openReport(d / "missing").error().Text(), "the tests wrote no coverage report");
  for (const char* name : {"folder", "link", "fifo"})
    EXPECT_EQ(openReport(d / name).error().Text(), "the coverage report is not a regular file") << name;
  // A name below a regular file fails with ENOTDIR, not ENOENT, so the system's error comes
  // through instead of the sentence for a missing report.
  EXPECT_EQ(openReport(d / "report/below").error().Text(), "lstat " + (d / "report/below") + ": not a directory");
  CoverRun r{d.path, {}};
  EXPECT_EQ(readGoProfile(d / "link", r), (Coverage{{}, "the coverage report is not a regular file", false}));
  EXPECT_EQ(readIstanbul(d / "missing", r), (Coverage{{}, "the tests wrote no coverage report", false}));
}

TEST(Coverage, GoProfile) {
  TempDir d;
  CoverRun r{d.path, {{"example.com/m", "mod"}}};
  write(d / "p",
        "mode: count\n"
        "example.com/m/a/a.go:3.1,5.2 2 0\n"
        "example.com/other/x.go:1.1,2.2 1 1\n"
        "example.com/m/root.go:1.1,1.9 1 1\r\n"
        "not a block line\n"
        "example.com/m/a/a.go:3.1,5.2 2 3\n"
        "example.com/m/a/a.go:7.1,7.9 1 0");
  auto c = readGoProfile(d / "p", r);
  EXPECT_EQ(c, (Coverage{{{"mod/a/a.go", "example.com/m/a", 2, 3, {{3, 5, "covered"}, {7, 7, "missed"}}},
                          {"mod/root.go", "example.com/m", 1, 1, {{1, 1, "covered"}}}},
                         "",
                         false}));
}

TEST(Coverage, GoProfileCaps) {
  TempDir d;
  CoverRun r{d.path, {{"m", "."}}};
  const std::string block = "m/a.go:1.1,1.2 1 1\n";
  const std::string late = "m/b.go:1.1,1.2 1 1\n";
  // Lines that fill the cap exactly are read whole; one byte more cuts the last.
  for (int64_t extra : {0, 1}) {
    std::string text = "mode: set\n" + block;
    // Blank lines pad the text to exactly MaxCoverReport bytes with late as the last line. Each
    // round adds n blanks and a newline, n + 1 bytes, so fill ends at 0.
    int64_t fill = MaxCoverReport - int64_t(text.size()) - int64_t(late.size());
    while (fill > 0) {
      int64_t n = std::min<int64_t>(fill, 4096) - 1;
      text.append(size_t(n), ' ');
      text += '\n';
      fill -= n + 1;
    }
    // The extra blank lands at the head of late's line and takes the sum one past the cap, so that
    // line is refused before it is parsed.
    text.append(size_t(extra), ' ');
    text += late;
    write(d / "p", text);
    auto c = readGoProfile(d / "p", r);
    EXPECT_EQ(c.Cut, extra == 1);
    EXPECT_EQ(c.Files.size(), extra ? 1u : 2u);
  }
  // A line past the length cap ends the read there, without notice.
  for (int64_t extra : {0, 1}) {
    // The text before the x's is 19 characters, so the line is MaxCoverLine plus extra long. At
    // the cap it is still a block, as text after the count is ignored, and all three files show;
    // one more and only a.go, read before it, is left.
    std::string longLine = "m/c.go:1.1,1.2 1 1 " + std::string(size_t(MaxCoverLine - 19 + extra), 'x');
    write(d / "p", block + longLine + "\n" + late);
    auto c = readGoProfile(d / "p", r);
    EXPECT_FALSE(c.Cut);
    EXPECT_EQ(c.Files.size(), extra ? 1u : 3u);
  }
}

TEST(Coverage, IstanbulReport) {
  TempDir d;
  CoverRun r{d.path, {}};
  const std::string top = d.path;
  write(d / "r.json", R"({
    ")" + top + R"(/src/b.js": {"path": "x", "statementMap": {
        "10": {"start": {"line": 12, "column": 2}, "end": {"line": 12, "column": 9}},
        "2": {"start": {"line": 3, "column": 0}},
        "1": {"start": {"line": 2, "column": 4}},
        "x": {"start": {"line": 1, "column": 0}},
        "9": {"start": {"line": 0, "column": 0}}},
      "s": {"10": 0, "2": 5, "1": 1, "x": 2, "9": 4}, "fnMap": {}, "b": {"0": [1, 0]}},
    ")" + top + R"(/a.js": {"statementMap": {"0": {"start": {"line": 1, "column": 0}}}, "s": {}},
    ")" + top + R"(/../elsewhere/c.js": {"statementMap": {"0": {"start": {"line": 1}}}, "s": {"0": 1}},
    "relative/d.js": {"statementMap": {"0": {"start": {"line": 1}}}, "s": {"0": 1}},
    "/outside/e.js": {"statementMap": {"0": {"start": {"line": 1}}}, "s": {"0": 1}}
  })");
  auto c = readIstanbul(d / "r.json", r);
  EXPECT_EQ(c, (Coverage{{{"a.js", ".", 0, 1, {{1, 1, "missed"}}},
                          {"src/b.js", "src", 3, 4, {{1, 3, "covered"}, {12, 12, "missed"}}}},
                         "",
                         false}));
  write(d / "empty.json", " {} ");
  EXPECT_EQ(readIstanbul(d / "empty.json", r), Coverage{});
  for (std::string_view bad : {"{\"a\": ", "[1, 2]", "{\"/x\": {\"s\": {\"0\": \"many\"}}}"}) {
    write(d / "bad.json", bad);
    auto got = readIstanbul(d / "bad.json", r);
    EXPECT_TRUE(got.Unread.starts_with("the coverage report could not be read: ")) << bad << ": " << got.Unread;
    EXPECT_FALSE(got.Cut);
    EXPECT_TRUE(got.Files.empty());
  }
}

TEST(Coverage, IstanbulCaps) {
  TempDir d;
  CoverRun r{d.path, {}};
  const Coverage tooLarge{{}, "the coverage report is too large to read", true};
  for (int64_t extra : {0, 1}) {
    std::string text = "{}";
    // The 2 is the length of "{}", so the text is MaxCoverReport bytes plus extra.
    text.append(size_t(MaxCoverReport - 2 + extra), ' ');
    write(d / "r.json", text);
    EXPECT_EQ(readIstanbul(d / "r.json", r), extra ? tooLarge : Coverage{}) << extra;
  }
  // Brackets inside strings do not count; four are the report's own.
  for (int64_t extra : {0, 1}) {
    std::string text = "{\"/x\": {\"s\": {}, \"note\": \"[[{{\\\"[\", \"pad\": [";
    // Each round adds one opening bracket, so with the four outside the loop the report has
    // MaxCoverBrackets plus extra. At some 4.5 million bytes it stays well under the size cap, so
    // only the bracket cap can trip.
    for (int64_t i = 0; i < MaxCoverBrackets - 4 + extra; ++i) text += i ? ",[]" : "[]";
    text += "]}}";
    write(d / "r.json", text);
    EXPECT_EQ(readIstanbul(d / "r.json", r), extra ? tooLarge : Coverage{}) << extra;
  }
}

TEST(Coverage, VitestProvider) {
  TempDir d;
  auto install = [](const std::string& dir, const char* pkg) {
    write(dir + "/node_modules/@vitest/" + pkg + "/package.json", "{}");
  };
  std::string co = d / "co", run = d / "co/web/app";
  fs::create_directories(run);
  install(d.path, "coverage-v8");  // above the checkout: not seen
  EXPECT_EQ(vitestProvider(co, run).error().Text(),
            "unavailable: no coverage provider is installed in the project's node_modules: add "
            "@vitest/coverage-v8 or @vitest/coverage-istanbul to the project");
  install(co, "coverage-istanbul");
  EXPECT_EQ(vitestProvider(co, run).value(), "istanbul");
  // co/web is nearer the run than co, and with both providers in one folder v8 is taken.
  install(co + "/web", "coverage-v8");
  install(co + "/web", "coverage-istanbul");
  EXPECT_EQ(vitestProvider(co, run).value(), "v8");
}

TEST(Coverage, NewCoverDir) {
  TempDir d;
  std::string saved = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", d.path.c_str(), 1);
  auto a = newCoverDir(), b = newCoverDir();
  ::setenv("TMPDIR", (d / "missing").c_str(), 1);
  auto gone = newCoverDir();
  saved.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved.c_str(), 1);
  // TMPDIR is back by now: a failed ASSERT returns at once and would leave it changed for the
  // tests after it.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), d.path);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("quillmere-coverage-"));
  struct stat st;
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(gone.error().Text(), "no such file or directory");
}

TEST(Coverage, RemovesStaleFoldersOnly) {
  TempDir d;
  std::string tmp = d / "tmp", outside = d / "outside";
  fs::create_directories(tmp);
  fs::create_directories(outside);
  write(outside + "/keep", "x");
  auto folder = [&](const std::string& name) {
    fs::create_directories(tmp + "/" + name + "/sub");
    write(tmp + "/" + name + "/sub/cover.out", "x");
    return tmp + "/" + name;
  };
  // -h sets the time of a link itself and not of its target. Ages are set once the folders are
  // filled, since adding an entry would renew a folder's time.
  auto age = [](const std::string& path, const char* when) {
    std::string cmd = "touch -h -d '" + std::string(when) + "' '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  std::string old = folder("quillmere-coverage-old");
  fs::create_symlink(outside, old + "/sub/link");  // removed as a link, its target left
  std::string bare = folder("quillmere-coverage-");
  std::string young = folder("quillmere-coverage-young");
  std::string theirs = folder("quillmere-coverage-theirs");
  // Giving a folder to another user takes root rights, so the test stops here without them.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  std::string open = folder("quillmere-coverage-open");
  // Group and others may now write to it, which is enough for the folder to be passed over however
  // old it is.
  fs::permissions(open, fs::perms::all);
  std::string other = folder("quillmere-radar-old");
  write(tmp + "/quillmere-coverage-file", "x");
  fs::create_directory_symlink(outside, tmp + "/quillmere-coverage-link");
  for (const auto& p : {old, bare, theirs, open, other, tmp + "/quillmere-coverage-file", tmp + "/quillmere-coverage-link"})
    age(p, "25 hours ago");
  // One hour inside the limit of 24, as the others are one hour past it.
  age(young, "23 hours ago");

  std::string saved = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  RemoveStaleCoverDirs(std::chrono::hours(24));
  saved.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved.c_str(), 1);

  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bare)));
  for (const auto& p : {young, theirs, open, other, tmp + "/quillmere-coverage-file", outside + "/keep"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(tmp + "/quillmere-coverage-link"));
}

// go test's own profile of a module whose two test programs both count every
// package: each block is listed twice.
TEST(Coverage, RealGoTest) {
  TempDir d;
  std::string co = d / "gocover";
  fs::copy(Data + "/gocover", co, fs::copy_options::recursive);
  auto l = launchOf("go test -coverpkg=./... ./...", co, co, {}, {}, d.path);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  ASSERT_TRUE(l->cover);
  run(co, l->program, l->args);
  auto c = l->cover->read(l->cover->report, CoverRun{co, modules(co, co)});
  // Test programs that end in either order append their counts in that order.
  std::sort(c.Files.begin(), c.Files.end(), [](const auto& a, const auto& b) { return a.Path > b.Path; });
  EXPECT_EQ(c, (Coverage{{{"units/units.go", "example.com/gocover/units", 1, 1, {{3, 5, "covered"}}},
                          {"shapes/shapes.go",
                           "example.com/gocover/shapes",
                           2,
                           4,
                           {{5, 5, "covered"}, {6, 6, "partial"}, {7, 8, "missed"}, {9, 9, "covered"}, {12, 14, "missed"}}}},
                         "",
                         false}));
}

// vitest's Istanbul report from each provider, the provider put in place the
// way a project installs it.
TEST(Coverage, RealVitest) {
  const std::string modules = std::string(QM_SOURCE_DIR) + "/tests/vitest/node_modules";
  for (const char* provider : {"coverage-v8", "coverage-istanbul"}) {
    TempDir d;
    std::string co = d / "co";
    fs::copy(Data + "/vitestcover", co, fs::copy_options::recursive);
    fs::create_directories(co + "/node_modules/@vitest");
    fs::create_directory_symlink(modules + "/vitest", co + "/node_modules/vitest");
    // Only one provider is linked in, so a search within the checkout can find no other.
    fs::create_directory_symlink(modules + "/@vitest/" + provider, co + "/node_modules/@vitest/" + provider);
    std::string cover = d / "cover";
    fs::create_directory(cover);
    auto l = launchOf("npx vitest", co, co, {}, {}, cover);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    ASSERT_TRUE(l->cover);
    EXPECT_EQ(l->cover->read, &readIstanbul);
    EXPECT_EQ(l->args[3], std::string("--coverage.provider=") + (provider == std::string("coverage-v8") ? "v8" : "istanbul"));
    EXPECT_EQ(run(co, l->program, l->args, {"CI=1"}), 0) << provider;
    auto c = l->cover->read(l->cover->report, CoverRun{co, {}});
    EXPECT_EQ(c.Unread, "") << provider;
    ASSERT_EQ(c.Files.size(), 1u) << provider;
    const FileCoverage& f = c.Files[0];
    EXPECT_EQ(f.Path, "src/shapes.js");
    EXPECT_EQ(f.Package, "src");
    // area's check and product ran, its early return and perimeter did not.
    EXPECT_EQ(f.Total, 4) << provider;
    EXPECT_EQ(f.Covered, 2) << provider;
    EXPECT_EQ(f.Spans, (Spans{{2, 2, "covered"}, {3, 3, "missed"}, {5, 5, "covered"}, {9, 9, "missed"}})) << provider;
  }
}

}  // namespace
}  // namespace qm::testrun
