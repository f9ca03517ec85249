#include "host/files/search.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "host/api/conn.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/api/stream.hpp"
#include "host/files/access.hpp"
#include "host/files/checkout.hpp"
#include "host/files/checkout_method.hpp"
#include "host/files/list.hpp"
#include "host/files/projects.hpp"
#include "host/files/state.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/guard/guard.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "proto/search_records.hpp"

namespace qm::files {

namespace {

Error invalid(std::string msg) { return base::Coded("invalid", std::move(msg)); }

bool skipped(const SkipTests& skips, const std::string& rel) {
  for (const auto& s : skips)
    if (s(rel)) return true;
  return false;
}

bool isWordByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '_';
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The index of the "]" that closes the class opened at p[open] in a pattern
// RE2 accepted (a first "]" is a member, "[:name:]" is one item), or the last
// index when none does.
size_t classClose(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  for (; j < p.size() && p[j] != ']'; ++j) {
    if (p[j] == '\\') ++j;
    else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t close = p.find(":]", j + 2);
      if (close != std::string_view::npos) j = close + 1;
    }
  }
  return std::min(j, p.size() - 1);
}

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::string unsupported(std::string_view part) {
  return base::Sprintf("%s is not supported: the search has no lookahead, lookbehind or backreferences",
                       std::string(part));
}

}  // namespace

// ---- the query ----

Status checkQuery(std::string_view text) {
  if (text.empty() || text.size() > MaxQueryBytes || text.find_first_of("\r\n") != std::string_view::npos)
    return Fail(invalid(base::Sprintf(MsgQuerySize, int(MaxQueryBytes))));
  return {};
}

std::string rewriteNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
      continue;
    }
    if (c == '[') {
      // A class is copied whole: "(?<" in it is three characters.
      size_t end = classClose(p, i);
      out.append(p.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::string patternProblem(std::string_view text, const RE2& failed) {
  (void)text;
  const std::string& part = failed.error_arg();
  switch (failed.error_code()) {
    case RE2::ErrorUnexpectedParen:
      return "a ) has no ( before it";
    case RE2::ErrorMissingParen:
      return "a ( has no ) to close it";
    case RE2::ErrorMissingBracket:
      return "a [ has no ] to close it";
    case RE2::ErrorPatternTooLarge:
      return "the pattern is too large";
    case RE2::ErrorRepeatSize:
      return base::Sprintf("the count in %s is not one the search can use (at most 1000)", part);
    case RE2::ErrorBadNamedCapture:
      return base::Sprintf("%s is not a group name the search can use", part);
    case RE2::ErrorBadEscape:
      // RE2 reads a backreference as an unknown escape.
      if (part.size() == 2 && part[1] >= '1' && part[1] <= '9') return unsupported(part);
      return base::Sprintf("%s is not an escape the search knows", part);
    case RE2::ErrorBadCharRange:
      // RE2 also names unknown classes such as \p{Foo} or [:foo:] so.
      if (part.starts_with("\\p") || part.starts_with("\\P") || part.starts_with("[:")) break;
      return base::Sprintf("the range %s runs backwards", part);
    case RE2::ErrorRepeatOp:
      return base::Sprintf("%s repeats a repeat", part);
    case RE2::ErrorBadPerlOp:
      return unsupported(part);
    case RE2::ErrorRepeatArgument:
      return base::Sprintf("%s has nothing before it to repeat; write \\%s to find the character itself", part, part);
    default:
      break;
  }
  return failed.error();
}

Result<Pattern> compilePattern(const Query& q) {
  if (auto r = checkQuery(q.Text); !r) return Fail(r.error());
  std::string expr;
  std::string rewritten;
  if (q.Regex) {
    rewritten = rewriteNamedGroups(q.Text);
    // The user's text alone first, so that the sentence speaks of what they wrote.
    RE2 alone(rewritten, patternOptions());
    if (!alone.ok()) return Fail(invalid(base::Sprintf(MsgBadPattern, patternProblem(q.Text, alone))));
    expr = "(?:" + rewritten + ")";
    if (q.WholeWord) expr = "\\b" + expr + "\\b";
  } else {
    expr = RE2::QuoteMeta(q.Text);
    if (q.WholeWord) {
      if (isWordByte(q.Text.front())) expr = "\\b" + expr;
      if (isWordByte(q.Text.back())) expr += "\\b";
    }
  }
  if (!q.CaseSensitive) expr = "(?i)" + expr;
  auto re = std::make_shared<const RE2>(expr, patternOptions());
  if (!re->ok()) {
    if (!q.Regex) return Fail(invalid(std::string(MsgNotSearchable)));
    std::string why = re->error();
    if (why.starts_with("error parsing regexp: ")) why.erase(0, 22);
    return Fail(invalid(base::Sprintf(MsgBadPattern, why)));
  }
  if (RE2::PartialMatch("", *re)) return Fail(invalid(std::string(MsgMatchesEmpty)));
  return Pattern(std::move(re));
}

Result<search> compile(const Query& q) {
  auto re = compilePattern(q);
  if (!re) return Fail(re.error());
  auto mask = parseMask(q.Mask);
  if (!mask) return Fail(mask.error());
  return search{std::move(*re), std::move(*mask)};
}

// ---- the literals for git ----

namespace {

// A reader of a pattern that RE2 accepted, for the literals every match must
// hold. Anything it does not follow counts as holding no literal, which only
// costs git's help, never a hit.
class literalReader {
 public:
  explicit literalReader(std::string_view p) : p_(p) {}

  // A sequence up to ")" or the end; none when it has alternatives.
  std::vector<std::string> sequence(bool fold, bool& folded, bool& alternatives) {
    std::vector<std::string> out;
    std::string run;  // the literal being read
    bool runFold = fold;
    auto endRun = [&] {
      if (!run.empty()) {
        out.push_back(run);
        if (runFold) folded = true;
      }
      run.clear();
      runFold = fold;
    };
    while (i_ < p_.size() && p_[i_] != ')') {
      if (p_[i_] == '|') {
        alternatives = true;
        ++i_;
        continue;
      }
      // One item: a character (its bytes), or something else with the literals it requires.
      std::string ch;
      std::vector<std::string> inner;
      bool innerFolded = false;
      bool isChar = false;
      char c = p_[i_];
      if (c == '(') {
        ++i_;
        bool capture = true;
        bool groupFold = fold;
        if (p_.substr(i_).starts_with("?")) {
          capture = false;
          size_t j = i_ + 1;
          if (p_.substr(j).starts_with("P<")) {
            j = p_.find('>', j);
            i_ = j == std::string_view::npos ? p_.size() : j + 1;
          } else {
            // Flags: (?i) changes the rest of this sequence, (?i:...) a group.
            bool on = true, changed = groupFold;
            for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
              if (p_[j] == '-') on = false;
              else if (p_[j] == 'i') changed = on;
            }
            if (j < p_.size() && p_[j] == ')') {
              i_ = j + 1;
              endRun();
              fold = changed;
              runFold = fold;
              continue;
            }
            groupFold = changed;
            i_ = j + 1;
          }
        }
        (void)capture;
        bool alt = false;
        inner = sequence(groupFold, innerFolded, alt);
        if (alt) inner.clear();
        if (i_ < p_.size()) ++i_;  // ")"
      } else if (c == '[') {
        skipClass();
      } else if (c == '\\') {
        if (i_ + 1 < p_.size() && std::ispunct(static_cast<unsigned char>(p_[i_ + 1]))) {
          ch = p_.substr(i_ + 1, 1);
          isChar = true;
          i_ += 2;
        } else {
          skipEscape();
        }
      } else if (c == '.' || c == '^' || c == '$') {
        ++i_;
      } else if (c == '*' || c == '+' || c == '?' || c == '{') {
        // A repeat with nothing before it cannot be here in an accepted pattern.
        ++i_;
      } else {
        size_t n = std::max<size_t>(1, json::UTF8SeqLen(p_, i_));
        ch = p_.substr(i_, n);
        isChar = true;
        i_ += n;
      }
      // What repeats the item.
      int repeat = readRepeat();  // 0 none, 1 at least once, -1 maybe never
      if (repeat < 0) {
        if (!isChar) continue;
        endRun();
        continue;
      }
      if (isChar && repeat == 0) {
        if (run.empty()) runFold = fold;
        run += ch;
        continue;
      }
      endRun();
      if (isChar) {
        out.push_back(ch);  // a repeated character stands alone
        if (fold) folded = true;
        continue;
      }
      for (auto& s : inner) out.push_back(std::move(s));
      if (innerFolded) folded = true;
    }
    endRun();
    return out;
  }

  bool atEnd() const { return i_ >= p_.size(); }

 private:
  void skipClass() { i_ = classClose(p_, i_) + 1; }
  void skipEscape() {
    i_ += 1;  // the backslash
    if (i_ >= p_.size()) return;
    char e = p_[i_++];
    if ((e == 'p' || e == 'P' || e == 'x') && i_ < p_.size() && p_[i_] == '{') {
      size_t close = p_.find('}', i_);
      i_ = close == std::string_view::npos ? p_.size() : close + 1;
    } else if (e == 'x') {
      i_ = std::min(i_ + 2, p_.size());
    } else if (e == 'p' || e == 'P') {
      i_ = std::min(i_ + 1, p_.size());
    } else if (e == 'Q') {
      size_t close = p_.find("\\E", i_);
      i_ = close == std::string_view::npos ? p_.size() : close + 2;
    } else if (e >= '0' && e <= '7') {
      while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7') ++i_;
    }
  }
  // Reads the repeat operators after an item: 0 none, 1 one or more times, -1
  // possibly none.
  int readRepeat() {
    int got = 0;
    for (;;) {
      if (i_ >= p_.size()) return got;
      char c = p_[i_];
      if (c == '*' || c == '?') {
        ++i_;
        got = -1;
      } else if (c == '+') {
        ++i_;
        if (got == 0) got = 1;
      } else if (c == '{') {
        size_t close = p_.find('}', i_);
        std::string_view body = close == std::string_view::npos ? "" : p_.substr(i_ + 1, close - i_ - 1);
        if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) return got;  // a literal "{"
        int min = 0;
        for (char d : body) {
          if (!std::isdigit(static_cast<unsigned char>(d))) break;
          min = min * 10 + (d - '0');
        }
        i_ = close + 1;
        if (min == 0) got = -1;
        else if (got == 0) got = 1;
      } else {
        return got;
      }
      // A lazy mark changes nothing here.
      if (i_ < p_.size() && p_[i_] == '?' && got != 0) ++i_;
    }
  }

  std::string_view p_;
  size_t i_ = 0;
};

bool keepLiteral(std::string_view s, bool ignoreCase) {
  if (s.size() <= 2) return false;
  if (s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  if (!json::ValidUTF8(s) || s.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  if (ignoreCase && !base::IsASCII(s)) return false;
  return true;
}

}  // namespace

std::vector<std::string> requiredLiterals(std::string_view pattern, bool& fold) {
  literalReader r(pattern);
  bool alternatives = false;
  auto out = r.sequence(false, fold, alternatives);
  // An unbalanced ")" cannot be in an accepted pattern; be safe all the same.
  if (alternatives || !r.atEnd()) return {};
  return out;
}

Literals prefilter(const Query& q) {
  Literals l;
  l.ignoreCase = !q.CaseSensitive;
  std::vector<std::string> found;
  if (!q.Regex) {
    found.push_back(q.Text);
  } else {
    std::string p = rewriteNamedGroups(q.Text);
    RE2 parsed(p, patternOptions());
    if (!parsed.ok()) return {};
    bool fold = false;
    found = requiredLiterals(p, fold);
    if (fold) l.ignoreCase = true;
  }
  for (auto& s : found)
    if (keepLiteral(s, l.ignoreCase)) l.texts.push_back(std::move(s));
  return l;
}

// ---- matching ----

std::optional<Span> match(const RE2& re, std::string_view line) {
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece m;
  for (size_t pos = 0; pos <= line.size();) {
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
    size_t start = size_t(m.data() - line.data());
    if (!m.empty()) return Span{start, start + m.size()};
    // An empty match: try again one character further on.
    size_t n = start < line.size() ? std::max<size_t>(1, json::UTF8SeqLen(line, start)) : 1;
    pos = start + n;
  }
  return std::nullopt;
}

int64_t utf16Col(std::string_view before) {
  int64_t units = 0;
  for (size_t i = 0; i < before.size();) {
    size_t n = json::UTF8SeqLen(before, i);
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units + 1;
}

std::string validRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = json::UTF8SeqLen(s, i);
    if (n == 0) {
      if (!inRun) out += "\xEF\xBF\xBD";
      inRun = true;
      ++i;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string excerpt(std::string_view line, size_t offset) {
  size_t start = 0;
  if (line.size() > ExcerptBytes && offset > ExcerptLead) {
    start = offset - ExcerptLead;
    while (start < offset && isContinuation(line[start])) ++start;
  }
  size_t end = std::min(line.size(), start + ExcerptBytes);
  while (end > start && end < line.size() && isContinuation(line[end])) --end;
  return validRuns(line.substr(start, end - start));
}

// ---- reading ----

std::optional<std::string_view> readTextInto(const confine::Root& dir, const std::string& name, std::string& buf) {
  auto look = dir.Lstat(name);
  if (!look || !S_ISREG(look->st_mode) || look->st_size > MaxFileBytes) return std::nullopt;
  auto f = dir.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!f) return std::nullopt;
  struct stat st;
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxFileBytes) return std::nullopt;
  // Only a second link to a state file can be one here; spares a look.
  if (st.st_nlink > 1 && isStateFile(f->get())) return std::nullopt;
  // The size the file had when looked at, plus one byte to see its end; a
  // file that grew meanwhile gets more room, up to one byte past the limit.
  const size_t limit = size_t(MaxFileBytes) + 1;
  size_t room = std::min(limit, std::max<size_t>(size_t(st.st_size), 4095) + 1), got = 0;
  if (buf.size() < room) buf.resize(room);
  for (;;) {
    if (got == room) {
      if (room >= limit) break;
      room = std::min(limit, room * 2);
      if (buf.size() < room) buf.resize(room);
    }
    ssize_t n = ::read(f->get(), buf.data() + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > size_t(MaxFileBytes)) return std::nullopt;
  std::string_view text(buf.data(), got);
  if (std::memchr(text.data(), 0, std::min(text.size(), NULProbe))) return std::nullopt;
  return text;
}

std::optional<std::string> readText(const confine::Root& dir, const std::string& name) {
  std::string buf;
  auto text = readTextInto(dir, name, buf);
  if (!text) return std::nullopt;
  buf.resize(text->size());
  return buf;
}

Source listed(std::vector<std::string> paths) {
  return listed(std::make_shared<const Paths>(std::move(paths)));
}

Source listed(SharedPaths paths) {
  return [paths = std::move(paths)](const Ctx&, const Feed& feed) -> Status {
    for (const auto& p : *paths)
      if (!feed(p)) break;
    return {};
  };
}

namespace {

// One file of a batch: its path and where to read it.
struct queued {
  std::string path;
  std::optional<confine::Root> dir;  // none: its folder could not be opened
  std::string name;
};

// Files read by one reader, in order; its fields past items are written and
// read under the reading's mu.
struct batch {
  std::vector<queued> items;
  bool done = false;
  std::vector<std::pair<std::string, std::string>> out;  // (path, what the handler gets)
};

// What the lister, the readers and the caller of one reading share. Each
// waits on a condition of its own, so a hand-off wakes only the one it is for.
struct reading {
  base::Mutex mu;
  std::condition_variable room;   // the lister: space in the queue
  std::condition_variable work;   // the readers: a batch to read
  std::condition_variable ready;  // the caller: the queue's first batch read, or the end
  std::deque<std::shared_ptr<batch>> queue QM_GUARDED_BY(mu);   // in list order, for the caller
  std::deque<std::shared_ptr<batch>> unread QM_GUARDED_BY(mu);  // in list order, for the readers
  bool closed QM_GUARDED_BY(mu) = false;  // the lister is done
  bool stop QM_GUARDED_BY(mu) = false;    // the caller is done
  Status sourceErr QM_GUARDED_BY(mu);
  std::atomic<bool> halted{false};  // stop, for readers between files
  std::atomic<size_t> files{0};     // files read
  size_t longAfter = 0;             // Readers' onLong, set before the readers start
  std::function<void()> onLong;

  void wake() {
    { base::Lock l(mu); }
    room.notify_all();
    work.notify_all();
    ready.notify_all();
  }
};

// The opened folder of the files being read: consecutive files of one folder
// share it. Each reader holds its own copy; the folder closes with the last.
class folderRoots {
 public:
  explicit folderRoots(const confine::Root& root) : root_(root) {}
  std::pair<std::optional<confine::Root>, std::string> of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string_view prefix = slash == std::string::npos ? "" : std::string_view(path).substr(0, slash + 1);
    if (!have_ || prefix != folder_) {
      folder_ = prefix;
      have_ = true;
      in_.reset();
      if (prefix.empty()) {
        in_ = root_;
      } else if (auto sub = root_.OpenRoot(prefix.substr(0, prefix.size() - 1))) {
        in_ = std::move(*sub);
      }
    }
    return {in_, slash == std::string::npos ? path : path.substr(slash + 1)};
  }
  void close() { in_.reset(); }

 private:
  confine::Root root_;
  std::string folder_;
  bool have_ = false;
  std::optional<confine::Root> in_;
};

// Reads and examines the files of one batch with the reader's buffer.
void readBatch(reading& st, batch& b, const Examine& examine, std::string& buf) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& it : b.items) {
    if (st.halted.load(std::memory_order_relaxed)) break;
    std::optional<std::string> kept;
    Error failed = guard::Do(ReaderPhrase, [&] {
      if (!it.dir) return;
      if (examine) {
        if (auto text = readTextInto(*it.dir, it.name, buf)) kept = examine(it.path, *text);
      } else {
        kept = readText(*it.dir, it.name);
      }
      it.dir.reset();  // the folder closes with its last reader
    });
    // A large file's buffer is not kept for the small ones after it.
    if (buf.size() > ReaderKeep) std::string().swap(buf);
    if (st.files.fetch_add(1, std::memory_order_relaxed) + 1 == st.longAfter && st.onLong) st.onLong();
    if (!failed && kept) out.emplace_back(std::move(it.path), std::move(*kept));
  }
  b.items.clear();
  bool first = false;
  {
    base::Lock l(st.mu);
    b.out = std::move(out);
    b.done = true;
    first = !st.queue.empty() && st.queue.front().get() == &b;
  }
  // The caller waits only for the first batch of its queue.
  if (first) st.ready.notify_one();
}

// One reader thread: batches in turn until there are none left or the caller
// is done.
void readerLoop(reading& st, const Examine& examine) {
  std::string buf;
  for (;;) {
    std::shared_ptr<batch> b;
    {
      base::UniqueLock l(st.mu);
      st.work.wait(l.native(), [&]() QM_REQUIRES(st.mu) { return st.stop || st.closed || !st.unread.empty(); });
      if (st.stop || st.unread.empty()) return;
      b = std::move(st.unread.front());
      st.unread.pop_front();
    }
    readBatch(st, *b, examine, buf);
  }
}

// How many reader threads a reading of so many batches ahead starts.
size_t readerCount(size_t ahead) {
  size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  return std::clamp<size_t>(std::min(cores, ahead), 1, MaxReaders);
}

}  // namespace

Status readTexts(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const Source& source,
                 const SkipTests& skips, const TextHandler& handler, const Readers& how) {
  if (auto r = refuse(folder, {""}); !r) return r;
  auto root = confine::Root::Open(folder);
  if (!root) return Fail(fsError(root.error()));
  const size_t per = std::max<size_t>(how.batch, 1), ahead = std::max<size_t>(how.ahead, 1);
  auto st = std::make_shared<reading>();
  st->longAfter = how.longAfter;
  st->onLong = how.onLong;
  auto [listCtx, stopListing] = base::WithCancel(ctx);
  auto woken = ctx.OnDone([st] { st->wake(); });

  // The readers, each with its own examine, joined on every way out below.
  std::vector<Examine> examines(readerCount(ahead));
  if (how.examiner)
    for (auto& e : examines) e = how.examiner();
  std::vector<std::thread> readers;
  try {
    for (const auto& e : examines) readers.emplace_back([st, &e] { readerLoop(*st, e); });
  } catch (const std::system_error&) {
    // Fewer readers than asked for: the ones started do the work.
  }
  if (readers.empty()) return Fail(base::Coded("internal", "the files could not be read: no reader could start"));
  auto joinReaders = [&] {
    {
      base::Lock l(st->mu);
      st->stop = true;
    }
    st->work.notify_all();
    for (auto& t : readers) t.join();
  };

  base::WaitGroup lister;
  lister.Add();
  pool.Submit([&, st, listCtx = listCtx] {
    Error broke = guard::Do(ListerPhrase, [&] {
      shield hiding(folder);
      folderRoots dirs(*root);
      size_t size = how.growing ? std::min(per, FirstBatch) : per;
      auto next = std::make_shared<batch>();
      next->items.reserve(size);
      // Hands the batch gathered so far to the readers; false once the
      // caller is done.
      auto send = [&]() -> bool {
        if (next->items.empty()) return true;
        {
          base::UniqueLock l(st->mu);
          st->room.wait(l.native(), [&]() QM_REQUIRES(st->mu) { return st->stop || st->queue.size() < ahead; });
          if (st->stop) return false;
          st->queue.push_back(next);
          st->unread.push_back(std::move(next));
        }
        st->work.notify_one();
        size = std::min(per, size * 2);
        next = std::make_shared<batch>();
        next->items.reserve(size);
        return true;
      };
      Status got = source(listCtx, [&](const std::string& p) -> bool {
        if (hiding.hides(p) || skipped(skips, p)) return true;
        auto [dir, name] = dirs.of(p);
        next->items.push_back({p, std::move(dir), std::move(name)});
        return next->items.size() < size || send();
      });
      send();
      next.reset();
      dirs.close();
      base::Lock l(st->mu);
      st->sourceErr = got;
    });
    (void)broke;  // logged by the guard; the source ended early
    {
      base::Lock l(st->mu);
      st->closed = true;
    }
    st->work.notify_all();
    st->ready.notify_one();
    lister.Done();
  });

  Status out;
  for (bool more = true; more;) {
    std::shared_ptr<batch> next;
    {
      base::UniqueLock l(st->mu);
      st->ready.wait(l.native(), [&]() QM_REQUIRES(st->mu) {
        return ctx.Done() || (st->queue.empty() ? st->closed : st->queue.front()->done);
      });
      if (ctx.Done()) {
        out = Fail(ctx.Err());
        break;
      }
      if (st->queue.empty()) {
        out = st->sourceErr;
        break;
      }
      next = std::move(st->queue.front());
      st->queue.pop_front();
    }
    st->room.notify_one();
    for (const auto& [path, bytes] : next->out) {
      auto go = handler(path, bytes);
      if (!go) {
        out = Fail(go.error());
        more = false;
        break;
      }
      if (!*go) {
        more = false;
        break;
      }
    }
  }

  // Every way out: the lister stopped and waited for, then every reader.
  stopListing();
  st->halted = true;
  {
    base::Lock l(st->mu);
    st->stop = true;
    st->queue.clear();
    st->unread.clear();
  }
  st->room.notify_all();
  lister.Wait();
  joinReaders();
  // The readers' buffers and the batches were freed on threads of their
  // own; after many files that memory goes back to the system.
  if (st->files.load() >= TrimAfter) ::malloc_trim(0);
  return out;
}

namespace {

// Batches of a list sized to it: a few for each reader at once.
Readers fitted(Readers how, size_t files) {
  if (how.batch == 0) how.batch = std::clamp<size_t>(files / (std::max<size_t>(how.ahead, 1) * 4), 8, MaxBatch);
  return how;
}

}  // namespace

Status eachTextFile(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const SkipTests& skips,
                    const TextHandler& handler, bool* cut, const Readers& how) {
  if (auto r = refuse(folder, {""}); !r) return r;
  auto got = listFiles(ctx, pool, folder, MaxListedPaths);
  if (!got) return Fail(fsError(got.error()));
  if (cut) *cut = got->truncated;
  Readers fit = fitted(how, got->paths.size());
  return readTexts(ctx, pool, folder, listed(std::move(got->paths)), skips, handler, fit);
}

Status searchRepo(const Ctx& ctx, const Work& work, const std::string& folder, const SkipTests& skips,
                  const TextHandler& handler, const std::function<bool()>& done, const Readers& how) {
  // git walks the folder for the untracked files while the tracked ones are
  // read, once the search is long enough to need them; a search done with the
  // tracked ones stops it, or never starts it.
  auto gitList = [] { return base::Coded("git", std::string(MsgGitList)); };
  Result<Paths> untracked = Fail(gitList());
  auto [listCtx, stopListing] = base::WithCancel(ctx);
  base::Event begin;
  base::WaitGroup listing;
  listing.Add();
  work.pool.Submit([&, listCtx = listCtx] {
    Error broke = guard::Do(ListPhrase, [&] {
      if (begin.Wait(listCtx)) untracked = lsUntracked(listCtx, folder);
    });
    if (broke) untracked = Fail(gitList());
    listing.Done();
  });
  // The tracked list holds as long as git's index file is unchanged.
  auto tracked = work.cache.get(trackedKey(folder), [&] { return listTracked(ctx, folder); });
  Readers first = tracked ? fitted(how, tracked->paths->size()) : how;
  first.longAfter = UntrackedAfter;
  first.onLong = [begin]() mutable { begin.Set(); };
  Status read = !tracked ? Status(Fail(ctx.Done() ? ctx.Err() : base::Coded("git", std::string(MsgGitSearch))))
                         : readTexts(ctx, work.pool, folder, listed(tracked->paths), skips, handler, first);
  if (!read || done()) stopListing();
  else begin.Set();
  listing.Wait();
  if (!read || done()) return read;
  if (ctx.Done()) return Fail(ctx.Err());
  if (!untracked) return Fail(untracked.error());
  Readers fit = fitted(how, untracked->size());
  return readTexts(ctx, work.pool, folder, listed(std::move(*untracked)), skips, handler, fit);
}

namespace {

// Two sorted lists as one, repeats once, at most limit paths.
Source merged(SharedPaths a, SharedPaths b, size_t limit) {
  return [a = std::move(a), b = std::move(b), limit](const Ctx&, const Feed& feed) -> Status {
    size_t i = 0, j = 0;
    for (size_t n = 0; n < limit && (i < a->size() || j < b->size()); ++n) {
      const std::string* next = nullptr;
      if (j == b->size() || (i < a->size() && (*a)[i] < (*b)[j])) {
        next = &(*a)[i++];
      } else if (i < a->size() && (*a)[i] == (*b)[j]) {
        next = &(*a)[i++];
        ++j;
      } else {
        next = &(*b)[j++];
      }
      if (!feed(*next)) break;
    }
    return {};
  };
}

// Every listed file in list order, as eachTextFile reads them, for a folder
// known to be in a work tree or not. In one, the tracked list comes from the
// listing cache while git's index is unchanged: only the untracked files are
// asked of git.
Status eachListedFile(const Ctx& ctx, const Work& work, const std::string& folder, bool inTree,
                      const SkipTests& skips, const TextHandler& handler, const Readers& how) {
  if (auto r = refuse(folder, {""}); !r) return r;
  if (!inTree) {
    auto got = walkFiles(ctx, work.pool, folder, MaxListedPaths);
    if (!got) return Fail(fsError(got.error()));
    Readers fit = fitted(how, got->paths.size());
    return readTexts(ctx, work.pool, folder, listed(std::move(got->paths)), skips, handler, fit);
  }
  auto tracked = work.cache.get(trackedKey(folder), [&] { return listTracked(ctx, folder); });
  if (!tracked) return Fail(ctx.Done() ? ctx.Err() : base::Coded("git", std::string(MsgGitList)));
  auto untracked = lsUntracked(ctx, folder);
  if (!untracked) return Fail(untracked.error());
  size_t files = std::min(tracked->paths->size() + untracked->size(), MaxListedPaths);
  auto others = std::make_shared<const Paths>(std::move(*untracked));
  return readTexts(ctx, work.pool, folder, merged(tracked->paths, std::move(others), MaxListedPaths), skips, handler,
                   fitted(how, files));
}

}  // namespace

// ---- the search ----

namespace {

// Whether the bytes hold every literal, in ASCII case when folded (into the
// caller's buffer, reused from file to file).
bool holdsAll(std::string_view bytes, const Literals& lits, const std::vector<std::string>& wanted,
              std::string& folded) {
  if (lits.ignoreCase) {
    folded.resize(bytes.size());
    std::transform(bytes.begin(), bytes.end(), folded.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    bytes = folded;
  }
  for (const auto& want : wanted)
    if (!::memmem(bytes.data(), bytes.size(), want.data(), want.size())) return false;
  return true;
}

// Whether a match anywhere in a file's text, with "^" and "$" at line ends
// and no match across a line feed, starts no later than the first hit of its
// line: true unless the pattern anchors at the text's own ends ("\A", "\z")
// or turns the lines' reading of "^" and "$" off.
bool findsLinesWhole(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'A' || pattern[i + 1] == 'z')) return false;
      ++i;
      continue;
    }
    if (pattern.substr(i).starts_with("(?")) {
      bool off = false;
      for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j) {
        if (pattern[j] == '-') off = true;
        else if (pattern[j] == 'm' && off) return false;
      }
    }
  }
  return true;
}

// What a search compiles once and its readers share.
struct plan {
  const search& s;
  int group = 0;
  Literals lits{};
  std::vector<std::string> wanted{};  // the literals as the text is compared with them
  std::string required{};             // a text every hit's line holds, exactly
  bool wholeText = false;           // matches may be looked for across the text (see findsLinesWhole)
  bool dollar = false;              // the pattern has a "$"
};

// The lines of a file that hold a hit, each as a SearchHit line of JSON, at
// most MaxHits. One a reader: each holds its own compiled patterns, so that
// readers do not share the engine's caches.
class hitFinder {
 public:
  explicit hitFinder(const plan& p) : p_(p), re_(p.s.re->pattern(), p.s.re->options()) {
    if (p.required.empty() && p.wholeText) {
      RE2::Options o = p.s.re->options();
      o.set_never_nl(true);
      whole_ = std::make_unique<RE2>("(?m)" + p.s.re->pattern(), o);
      if (!whole_->ok()) whole_.reset();
    }
  }

  std::optional<std::string> examine(const std::string& path, std::string_view bytes) {
    if (p_.lits.usable() && !holdsAll(bytes, p_.lits, p_.wanted, folded_)) return std::nullopt;
    auto found = file(path, bytes);
    if (found.empty()) return std::nullopt;
    return found;
  }

  std::string file(const std::string& path, std::string_view bytes) const {
    std::string out, shown;
    int hits = 0;
    int64_t lineNo = 0;
    // "$" stands before a line feed in the whole text, but at a line's end
    // once its carriage return is dropped: such a file is matched by line.
    const RE2* whole = whole_ && !(p_.dollar && std::memchr(bytes.data(), '\r', bytes.size())) ? whole_.get() : nullptr;
    for (size_t at = 0; at <= bytes.size();) {
      // The next line that can hold a hit: the one with the required text, or
      // the one a match across the text starts in.
      std::optional<size_t> found;
      if (!p_.required.empty()) {
        const void* f = ::memmem(bytes.data() + at, bytes.size() - at, p_.required.data(), p_.required.size());
        if (!f) break;
        found = size_t(static_cast<const char*>(f) - bytes.data());
      } else if (whole) {
        re2::StringPiece text(bytes.data(), bytes.size()), m;
        if (!whole->Match(text, at, bytes.size(), RE2::UNANCHORED, &m, 1)) break;
        found = size_t(m.data() - bytes.data());
      }
      if (found) {
        size_t start = bytes.rfind('\n', *found);
        start = start == std::string_view::npos || start < at ? at : start + 1;
        lineNo += std::count(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(start), '\n');
        at = start;
      }
      size_t nl = bytes.find('\n', at);
      size_t end = nl == std::string_view::npos ? bytes.size() : nl;
      std::string_view line = bytes.substr(at, end - at);
      ++lineNo;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto hit = hitIn(line)) {
        if (shown.empty()) shown = base::IsASCII(path) ? path : base::NFC(path);
        proto::SearchHit h{shown, lineNo, utf16Col(line.substr(0, *hit)), excerpt(line, *hit)};
        out += json::Encode(h);
        out += '\n';
        if (++hits >= MaxHits) break;
      }
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return out;
  }

 private:
  // The offset of the line's hit.
  std::optional<size_t> hitIn(std::string_view line) const {
    auto m = match(re_, line);
    if (!m) return std::nullopt;
    if (p_.group <= 0) return m->start;
    std::vector<re2::StringPiece> sub(size_t(p_.group) + 1);
    re2::StringPiece text(line.data(), line.size());
    if (re_.Match(text, m->start, line.size(), RE2::UNANCHORED, sub.data(), int(sub.size())) &&
        sub[size_t(p_.group)].data() != nullptr)
      return size_t(sub[size_t(p_.group)].data() - line.data());
    return m->start;
  }

  const plan& p_;
  RE2 re_;
  std::unique_ptr<RE2> whole_;  // none: every line is tried
  std::string folded_;
};

// Writes the hits found file by file, in list order, up to MaxHits in all.
class hitWriter {
 public:
  explicit hitWriter(const Writer& write) : write_(write) {}
  Result<bool> file(std::string_view lines) {
    size_t cut = 0;
    while (cut < lines.size() && hits_ < MaxHits) {
      cut = lines.find('\n', cut) + 1;  // every hit ends with one
      ++hits_;
    }
    if (cut > 0)
      if (auto w = write_(lines.substr(0, cut)); !w) return Fail(w.error());
    return hits_ < MaxHits;
  }
  bool full() const { return hits_ >= MaxHits; }

 private:
  const Writer& write_;
  int hits_ = 0;
};

// The search of a work tree in list order (tracked and untracked files as
// one sorted list) while git lists the untracked files: the tracked ones are
// read at once, their hits held back until git is done (at most MaxHits of
// them; past that the search waits for git), then written with the untracked
// files' hits between them, each untracked file read here as its place comes.
// More untracked files than MaxLateFiles are read as one list with the
// tracked ones instead, from the start.
class treeSearch {
 public:
  treeSearch(const Ctx& ctx, const Work& work, const std::string& folder, const SkipTests& skips, const plan& p,
             hitWriter& hits, const Readers& how)
      : ctx_(ctx), work_(work), folder_(folder), skips_(skips), hits_(hits), how_(how), finder_(p), hiding_(folder) {}

  Status run() {
    auto tracked = work_.cache.get(trackedKey(folder_), [&] { return listTracked(ctx_, folder_); });
    if (!tracked) return Fail(ctx_.Done() ? ctx_.Err() : base::Coded("git", std::string(MsgGitList)));
    auto [listCtx, stopListing] = base::WithCancel(ctx_);
    base::WaitGroup listing;
    listing.Add();
    work_.pool.Submit([&, listCtx = listCtx] {
      Error broke = guard::Do(ListPhrase, [&] { untracked_ = lsUntracked(listCtx, folder_); });
      if (broke) untracked_ = Fail(base::Coded("git", std::string(MsgGitList)));
      listed_.Set();
      listing.Done();
    });
    TextHandler handler = [&](const std::string& path, std::string_view lines) { return tracked_(path, lines); };
    Status read = readTexts(ctx_, work_.pool, folder_, listed(tracked->paths), skips_, handler,
                            fitted(how_, tracked->paths->size()));
    if (!read || hits_.full()) stopListing();
    listing.Wait();
    if (!read) return read;
    if (hits_.full()) return {};
    if (ctx_.Done()) return Fail(ctx_.Err());
    if (!untracked_) return Fail(untracked_.error());
    if (!known_) take();
    if (restart_) {
      size_t files = std::min(tracked->paths->size() + untracked_->size(), MaxListedPaths);
      auto others = std::make_shared<const Paths>(std::move(*untracked_));
      TextHandler all = [&](const std::string&, std::string_view lines) { return hits_.file(lines); };
      return readTexts(ctx_, work_.pool, folder_, merged(tracked->paths, std::move(others), MaxListedPaths), skips_, all,
                       fitted(how_, files));
    }
    if (auto r = flush(); !r || !*r) return r ? Status{} : Status(Fail(r.error()));
    // The untracked files after the last tracked hit.
    Paths rest(untracked_->begin() + ptrdiff_t(next_), untracked_->end());
    TextHandler late = [&](const std::string&, std::string_view lines) { return hits_.file(lines); };
    Readers fit = fitted(how_, rest.size());
    return readTexts(ctx_, work_.pool, folder_, listed(std::move(rest)), skips_, late, fit);
  }

 private:
  // A tracked file's hits, in list order.
  Result<bool> tracked_(const std::string& path, std::string_view lines) {
    if (!known_) {
      if (!listed_.IsSet() && held_ < MaxHits) {
        held_ += int(std::count(lines.begin(), lines.end(), '\n'));
        pending_.emplace_back(path, std::string(lines));
        return true;
      }
      if (!listed_.Wait(ctx_)) return Fail(ctx_.Err());
      if (!untracked_) return Fail(untracked_.error());
      if (!take()) return false;
      if (auto r = flush(); !r || !*r) return r;
    }
    if (auto r = untrackedBefore(path); !r || !*r) return r;
    return hits_.file(lines);
  }

  // Once git is done: false when the untracked files are too many to read
  // here, and the search starts over with one list.
  bool take() {
    known_ = true;
    if (untracked_->size() > MaxLateFiles) {
      restart_ = true;
      pending_.clear();
      return false;
    }
    return true;
  }

  // The hits held back, with the untracked files' before each.
  Result<bool> flush() {
    auto held = std::move(pending_);
    pending_.clear();
    for (const auto& [path, lines] : held) {
      if (auto r = untrackedBefore(path); !r || !*r) return r;
      if (auto r = hits_.file(lines); !r || !*r) return r;
    }
    return true;
  }

  // Reads and writes the untracked files listed before path.
  Result<bool> untrackedBefore(const std::string& path) {
    const Paths& u = *untracked_;
    for (; next_ < u.size() && u[next_] <= path; ++next_) {
      const std::string& p = u[next_];
      if (p == path || hiding_.hides(p) || skipped(skips_, p)) continue;
      std::optional<std::string> found;
      Error failed = guard::Do(ReaderPhrase, [&] {
        if (!root_) {
          auto r = confine::Root::Open(folder_);
          if (!r) return;
          root_ = std::move(*r);
        }
        size_t slash = p.rfind('/');
        std::optional<confine::Root> dir;
        if (slash == std::string::npos) dir = root_;
        else if (auto sub = root_->OpenRoot(std::string_view(p).substr(0, slash))) dir = std::move(*sub);
        if (!dir) return;
        if (auto text = readTextInto(*dir, slash == std::string::npos ? p : p.substr(slash + 1), buf_))
          found = finder_.examine(p, *text);
      });
      if (failed || !found) continue;
      if (auto r = hits_.file(*found); !r || !*r) {
        ++next_;
        return r;
      }
    }
    return true;
  }

  const Ctx& ctx_;
  const Work& work_;
  const std::string& folder_;
  const SkipTests& skips_;
  hitWriter& hits_;
  const Readers& how_;
  hitFinder finder_;
  shield hiding_;
  base::Event listed_;  // git is done, untracked_ set
  Result<Paths> untracked_ = Fail(base::Coded("git", std::string(MsgGitList)));
  bool known_ = false;
  bool restart_ = false;
  std::vector<std::pair<std::string, std::string>> pending_;
  int held_ = 0;
  size_t next_ = 0;
  std::optional<confine::Root> root_;
  std::string buf_;
};

}  // namespace

Status searchIn(const Ctx& ctx, const Work& work, const std::string& folder, const Writer& write, bool inTree,
                const Query& q, SkipTests skips) {
  auto s = compile(q);
  if (!s) return Fail(s.error());
  if (!s->mask.empty()) skips.push_back([mask = s->mask](const std::string& p) { return leavesOut(mask, p); });
  plan p{*s, q.Group, prefilter(q)};
  for (const auto& t : p.lits.texts) p.wanted.push_back(p.lits.ignoreCase ? base::LowerASCII(t) : t);
  if (!p.lits.ignoreCase)
    for (const auto& t : p.lits.texts)
      if (t.size() > p.required.size()) p.required = t;
  p.wholeText = !q.Regex || findsLinesWhole(q.Text);
  p.dollar = q.Regex && q.Text.find('$') != std::string::npos;
  Readers how;
  how.batch = 0;
  how.ahead = SearchAhead;
  how.growing = true;
  // Files are matched where they are read; the caller only writes.
  how.examiner = [&p]() -> Examine {
    auto finder = std::make_shared<hitFinder>(p);
    return [finder](const std::string& path, std::string_view text) { return finder->examine(path, text); };
  };
  hitWriter hits(write);
  TextHandler handler = [&](const std::string&, std::string_view lines) { return hits.file(lines); };
  if (inTree && p.lits.usable()) return searchRepo(ctx, work, folder, skips, handler, [&] { return hits.full(); }, how);
  if (inTree) return treeSearch(ctx, work, folder, skips, p, hits, how).run();
  return eachListedFile(ctx, work, folder, inTree, skips, handler, how);
}

Status Search(const Ctx& ctx, const Work& work, const std::string& folder, const Writer& write,
              const SkipTests& skips, const Query& q) {
  return searchIn(ctx, work, folder, write, inWorkTree(folder), q, skips);
}

Result<uint32_t> streamSearch(const Ctx& ctx, const Work& work, api::Conn& c, const std::string& folder,
                              const Query& q) {
  if (auto s = compile(q); !s) return Fail(s.error());
  if (auto r = MayRead(c.Role(), folder, ""); !r) return Fail(r.error());
  SkipTests skips = skipTests(watchSkips(c.Role(), folder));
  auto held = c.Reserve(SearchReserve);
  if (!held) return Fail(held.error());
  auto task = [work, folder, q, skips = std::move(skips)](api::Stream& st) -> Status {
    auto done = Search(st.Context(), work, folder, [&st](std::string_view b) { return st.Write(b); }, skips, q);
    // A search the client gave up ends quietly.
    if (!done && st.Context().Done()) return {};
    return done;
  };
  auto id = c.Stream(ctx, std::move(task), {*held});
  if (!id) {
    (*held)();
    return Fail(id.error());
  }
  return *id;
}

Result<proto::StreamResult> searchMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                         const proto::SearchParams& p) {
  auto folder = folderFor(c.Role(), projects, p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  Query q{p.Query, p.CaseSensitive, p.Regex, p.WholeWord, 0, p.Mask};
  auto id = streamSearch(ctx, work, c, *folder, q);
  if (!id) return Fail(id.error());
  return proto::StreamResult{*id};
}

// ---- markers in comments ----

std::string todoPattern(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += '|';
    joined += w;
  }
  return "(?://|/\\*|^\\s*\\*|#|--|<!--).*?\\b(" + joined + ")\\b";
}

void RegisterTodos(api::Server& srv, const Checkouts& checkouts, const Work& work, WordsFunc words) {
  HandleCheckout<"files.todos">(srv, checkouts,
                                [work, words = std::move(words)](const Ctx& ctx, api::Conn& c, const Place& in,
                                                                 const proto::CheckoutParams&) -> Result<proto::StreamResult> {
    Query q{todoPattern(words()), true, true, false, 1, ""};
    auto id = streamSearch(ctx, work, c, in.folder, q);
    if (!id) return Fail(id.error());
    return proto::StreamResult{*id};
  });
}

}  // namespace qm::files
