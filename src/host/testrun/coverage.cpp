/*
 * Turns the report a test run left behind, go's text profile or Istanbul's JSON, into statement
 * counts and line spans per file. Both readers open it through openReport, read up to one byte
 * past the size cap so that an oversized report shows, and hand what they parse to CoverFiles::add
 * as blocks. coverage() then merges repeated blocks, marks their lines and joins the lines into
 * spans. The rest makes the private report folder, removes stale ones and finds the installed
 * vitest provider.
 */
#include "host/testrun/coverage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "host/api/errors.hpp"
#include "host/testrun/goargs.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/temp.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::testrun {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MsgNoReport = "the tests wrote no coverage report";
constexpr std::string_view MsgNotRegular = "the coverage report is not a regular file";
constexpr std::string_view MsgUnreadable = "the coverage report could not be read: ";
constexpr std::string_view MsgTooLarge = "the coverage report is too large to read";

Coverage unread(std::string why, bool cut = false) {
  Coverage c;
  c.Unread = std::move(why);
  c.Cut = cut;
  return c;
}

// At most cap bytes of the open file into out; on a failure out holds what was
// read before it.
Status readAtMost(int fd, const std::string& path, size_t cap, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(std::min(size_t(st.st_size), cap));
  char buf[1 << 16];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathErr("read", path, errno));
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return {};
}

// One number the way formatted scanning reads %d: blanks before it skipped,
// an optional sign, decimal digits.
bool scanInt(std::string_view& s, int64_t& v) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  s.remove_prefix(i);
  // from_chars takes a minus but no plus, so the plus is taken off here. The check after the call
  // then turns down "+-5", which would otherwise read as -5. A number too big for 64 bits fails as
  // well.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || (plus && s[0] == '-')) return false;
  s.remove_prefix(size_t(end - s.data()));
  return true;
}

bool literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

struct IstanbulPos {
  int64_t Line = 0;
  int64_t Column = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("line", &IstanbulPos::Line), json::Field("column", &IstanbulPos::Column)};
  }
};
struct IstanbulStatement {
  IstanbulPos Start;
  static constexpr auto JsonFields() { return std::tuple{json::Field("start", &IstanbulStatement::Start)}; }
};
struct IstanbulFile {
  std::map<std::string, IstanbulStatement> StatementMap;
  std::map<std::string, int64_t> S;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("statementMap", &IstanbulFile::StatementMap), json::Field("s", &IstanbulFile::S)};
  }
};

// A statement id as a number; one that is none counts as 0.
int64_t idNumber(std::string_view id) {
  int64_t v = 0;
  std::string_view s = id;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || (id.starts_with('+') && s[0] == '-')) return 0;
  return v;
}

// What makes two blocks the same one: place and statement count, but not the run count, which may
// differ between test programs.
struct BlockKey {
  int64_t from, fromCol, to, toCol, stmts;
  bool operator==(const BlockKey&) const = default;
};
struct BlockKeyHash {
  size_t operator()(const BlockKey& k) const {
    uint64_t h = 1469598103934665603ull;
    for (int64_t v : {k.from, k.fromCol, k.to, k.toCol, k.stmts}) h = (h ^ uint64_t(v)) * 1099511628211ull;
    return size_t(h ^ (h >> 29));
  }
};

}  // namespace

Result<std::string> newCoverDir() {
  std::string tmpl = gitx::tempDir() + "/" + std::string(CoverDirPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(base::Errno(errno));
  return tmpl;
}

Result<base::Fd> openReport(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(base::New(std::string(MsgNoReport)));
    return Fail(base::PathErr("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(base::New(std::string(MsgNotRegular)));
  // Not following a link and not waiting on a pipe put in its place since.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Fail(base::PathErr("open", path, errno));
  // The path may by now name another file than the one lstat saw, so the check is made again on
  // the open descriptor, the one the caller reads from.
  if (::fstat(fd.get(), &st) != 0) return Fail(base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(base::New(std::string(MsgNotRegular)));
  return fd;
}

std::optional<GoBlockLine> goBlock(std::string_view line) {
  // The last colon, since a file name may hold one: "c:/m/a.go:1.2,3.4 2 0" splits into
  // "c:/m/a.go" and the numbers. out.file points into line's text and must not outlive it.
  size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  GoBlockLine out;
  out.file = line.substr(0, colon);
  std::string_view s = line.substr(colon + 1);
  CoverBlock& b = out.block;
  if (!scanInt(s, b.from) || !literal(s, '.') || !scanInt(s, b.fromCol) || !literal(s, ',') || !scanInt(s, b.to) ||
      !literal(s, '.') || !scanInt(s, b.toCol) || !scanInt(s, b.stmts) || !scanInt(s, b.count))
    return std::nullopt;
  return out;
}

Coverage readGoProfile(const std::string& report, const CoverRun& run) {
  auto fd = openReport(report);
  if (!fd) return unread(fd.error().Text());
  std::string text;
  // A profile that cannot be read further ends where it stopped.
  (void)readAtMost(fd->get(), report, size_t(MaxCoverReport) + 1, text);
  fd->Close();
  std::string_view rest = text;
  CoverFiles files;
  bool cut = false;
  int64_t sum = 0;
  // Blocks of one file come together: the last file's place is kept.
  std::string lastFile, lastPath, lastPkg;
  bool lastIn = false, haveLast = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An overlong line ends the read but does not set cut; the blocks before it are kept.
    if (int64_t(line.size()) > MaxCoverLine) break;
    // The 1 stands for the newline, so lines that add up to exactly MaxCoverReport still pass.
    sum += int64_t(line.size()) + 1;
    if (sum > MaxCoverReport) {
      cut = true;
      break;
    }
    auto bl = goBlock(line);
    if (!bl) continue;
    // Package and path are worked out anew only when the file changes. With the module
    // example.com/m in folder mod, example.com/m/a/a.go gives package example.com/m/a and path
    // mod/a/a.go. A file outside the run's modules leaves lastIn false, and its blocks are
    // skipped.
    if (!haveLast || bl->file != lastFile) {
      haveLast = true;
      lastFile = std::string(bl->file);
      size_t slash = lastFile.rfind('/');
      lastPkg = slash == std::string::npos ? std::string() : lastFile.substr(0, slash);
      auto [folder, in] = folderOf(run.modules, lastPkg);
      lastIn = in;
      std::string name = lastFile.substr(slash == std::string::npos ? 0 : slash + 1);
      lastPath = folder == "." ? name : folder + "/" + name;
    }
    if (lastIn) files.add(lastPath, lastPkg, bl->block);
  }
  Coverage c = files.coverage();
  c.Cut = c.Cut || cut;
  return c;
}

Coverage readIstanbul(const std::string& report, const CoverRun& run) {
  auto fd = openReport(report);
  if (!fd) return unread(fd.error().Text());
  std::string text;
  // Unlike a go profile, half a JSON report is of no use, so a failed read is told in Unread.
  auto read = readAtMost(fd->get(), report, size_t(MaxCoverReport) + 1, text);
  fd->Close();
  if (!read) return unread(std::string(MsgUnreadable) + read.error().Text());
  if (int64_t(text.size()) > MaxCoverReport || jsonbound::TooManyValues(text, MaxCoverBrackets))
    return unread(std::string(MsgTooLarge), true);
  std::map<std::string, IstanbulFile> entries;
  if (auto e = json::DecodeInto(text, entries)) return unread(std::string(MsgUnreadable) + e.Text());
  // Swapping with an empty string frees the text's buffer before the blocks are built; clear()
  // would keep it. The entries own their strings.
  std::string().swap(text);

  fs::path top = fs::path(run.dir).lexically_normal();
  CoverFiles files;
  for (const auto& [abs, f] : entries) {
    fs::path p(abs);
    if (!p.is_absolute() || !top.is_absolute()) continue;
    // Compared by text alone, without touching the disk: "/co/../x/c.js" under "/co" becomes
    // "../x/c.js" and is left out below.
    std::string rel = p.lexically_normal().lexically_relative(top).generic_string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) continue;
    size_t slash = rel.rfind('/');
    std::string pkg = slash == std::string::npos ? "." : rel.substr(0, slash);
    struct Stmt {
      int64_t n;
      const std::string* id;
      const IstanbulPos* at;
    };
    std::vector<Stmt> ids;
    ids.reserve(f.StatementMap.size());
    for (const auto& [id, st] : f.StatementMap) ids.push_back({idNumber(id), &id, &st.Start});
    // The map orders ids as text, "10" before "2"; this puts them in number order, with ties such
    // as "x" and "0" left in the map's order. It decides which statements are lost when the line
    // cap is reached.
    std::stable_sort(ids.begin(), ids.end(), [](const Stmt& a, const Stmt& b) { return a.n < b.n; });
    for (const auto& [n, id, pos] : ids) {
      const IstanbulPos& at = *pos;
      auto hit = f.S.find(*id);
      // A statement is one block on the line it starts on, however many lines it covers. One
      // without a counter in "s" counts as not run.
      files.add(rel, pkg, CoverBlock{at.Line, at.Column, at.Line, at.Column, 1, hit == f.S.end() ? 0 : hit->second});
    }
  }
  return files.coverage();
}

// Blocks with impossible numbers are dropped before anything is stored, so they neither name a
// file nor set cut_. The first block of a path fixes its package.
void CoverFiles::add(const std::string& path, const std::string& pkg, const CoverBlock& b) {
  if (b.from < 1 || b.to < b.from || b.to > MaxCoverBlockLine || b.stmts < 0) return;
  auto it = blocks_.find(path);
  if (it == blocks_.end()) {
    if (int64_t(paths_.size()) >= MaxCoverFiles) {
      cut_ = true;
      return;
    }
    // The three containers gain a path together; coverage() relies on that when it calls at().
    paths_.push_back(path);
    packages_.emplace(path, pkg);
    it = blocks_.emplace(path, std::vector<CoverBlock>{}).first;
  }
  // The sum is raised before the check and never lowered, so once one block passes the cap every
  // later one is dropped too: at 4,999,999 lines a block of 2 is refused, and then also one of 1.
  lines_ += b.to - b.from + 1;
  if (lines_ > MaxCoverLines) {
    cut_ = true;
    return;
  }
  it->second.push_back(b);
}

Coverage CoverFiles::coverage() const {
  Coverage c;
  c.Cut = cut_;
  c.Files.reserve(paths_.size());
  int64_t spans = 0;
  constexpr uint8_t Covered = 1, Missed = 2;
  std::vector<uint8_t> marks;
  for (const auto& path : paths_) {
    const auto& list = blocks_.at(path);
    // A block listed once per test program is covered when any of them ran it.
    std::vector<std::pair<CoverBlock, bool>> merged;
    std::unordered_map<BlockKey, size_t, BlockKeyHash> seen;
    seen.reserve(list.size());
    for (const auto& b : list) {
      // seen holds each key's index in merged, so a repeat can turn the first entry covered
      // instead of adding its statements to Total again.
      auto [it, fresh] = seen.try_emplace(BlockKey{b.from, b.fromCol, b.to, b.toCol, b.stmts}, merged.size());
      if (fresh) merged.emplace_back(b, b.count > 0);
      else if (b.count > 0) merged[it->second].second = true;
    }
    FileCoverage f;
    f.Path = path;
    f.Package = packages_.at(path);
    int64_t top = 0;
    for (const auto& [b, covered] : merged) {
      f.Total += b.stmts;
      if (covered) f.Covered += b.stmts;
      top = std::max(top, b.to);
    }
    // Indexed by line number, so slot 0 stays unused. add keeps top within MaxCoverBlockLine,
    // which bounds the array; a file whose blocks were all refused has top 0 and gets no spans.
    marks.assign(size_t(top) + 1, 0);
    for (const auto& [b, covered] : merged)
      for (int64_t l = b.from; l <= b.to; ++l) marks[size_t(l)] |= covered ? Covered : Missed;
    for (int64_t l = 1; l <= top; ++l) {
      uint8_t m = marks[size_t(l)];
      if (!m) continue;
      std::string_view state = m == (Covered | Missed) ? "partial" : m == Covered ? "covered" : "missed";
      // A line with no mark leaves a gap, so spans on its two sides stay apart even in the same
      // state.
      if (!f.Spans.empty() && f.Spans.back().To == l - 1 && f.Spans.back().State == state) {
        f.Spans.back().To = l;
        continue;
      }
      // The count runs over all files. Only the spans stop here: Total and Covered are already
      // summed, and later files still get theirs.
      if (spans >= MaxCoverSpans) {
        c.Cut = true;
        break;
      }
      f.Spans.push_back(CoverSpan{l, l, std::string(state)});
      ++spans;
    }
    c.Files.push_back(std::move(f));
  }
  return c;
}

Result<std::string> vitestProvider(const std::string& checkout, const std::string& runDir) {
  fs::path top = fs::path(checkout).lexically_normal();
  // Climbs from the run folder to the checkout, both included, so a nearer provider wins over one
  // higher up, whichever it is. Paths are compared as text; links are not resolved.
  for (fs::path dir = fs::path(runDir).lexically_normal();;) {
    std::string rel = dir.lexically_relative(top).generic_string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) break;
    for (auto [name, folder] : {std::pair{"v8", "coverage-v8"}, std::pair{"istanbul", "coverage-istanbul"}}) {
      std::error_code ec;
      if (fs::exists(dir / "node_modules/@vitest" / folder / "package.json", ec)) return std::string(name);
    }
    if (rel == "." || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return Fail(api::Errorf(api::CodeUnavailable,
                          "no coverage provider is installed in the project's node_modules: add "
                          "@vitest/coverage-v8 or @vitest/coverage-istanbul to the project"));
}

void RemoveStaleCoverDirs(std::chrono::seconds age) {
  std::string tmp = gitx::tempDir();
  base::Fd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::unique_ptr<DIR, int (*)(DIR*)> list(nullptr, ::closedir);
  // closedir closes the descriptor handed to fdopendir, so the listing gets a copy and dir stays
  // open for fstatat below.
  if (int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0); dup >= 0) {
    list.reset(::fdopendir(dup));
    if (!list) ::close(dup);
  }
  if (!list) return;
  std::vector<std::string> names;
  // The names are gathered first, so that nothing is removed from the folder while it is being
  // listed.
  while (dirent* e = ::readdir(list.get()))
    if (std::string_view(e->d_name).starts_with(CoverDirPrefix)) names.emplace_back(e->d_name);
  list.reset();
  const auto before = std::chrono::system_clock::now() - age;
  const uid_t me = ::geteuid();
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only this user's own private folders: one that another can write to may
    // hold what another user put there.
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH))) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= before) continue;
    (void)gitx::removeBeneath(dir.get(), n, tmp + "/" + n);
  }
}

}  // namespace qm::testrun
