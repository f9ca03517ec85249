/*
 * Searches the text files of a folder and replaces chosen matches, in two steps that must agree.
 * The preview lists the matches file by file with the version of the bytes it saw; the replacement
 * gets back path, version and match numbers, reads each file again and refuses it if the version
 * differs. Both steps build the same replacer and find matches through its spans, so a number
 * means the same match in both; a change to what spans returns or leaves out must hold for both. A
 * file that cannot be replaced is reported with its reason and the rest go on.
 */
#include "host/files/replace.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/service.hpp"
#include "host/api/errors.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/json/writer.hpp"

namespace qm::files {

namespace {

Error invalid(std::string_view msg) { return base::Coded("invalid", std::string(msg)); }
Error tooLargeResult() { return base::Coded("too_large", std::string(MsgTooLargeResult)); }

// UTF-8 bytes after the first of a character have the form 10xxxxxx; a cut is allowed before other
// bytes only.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool isNameByte(char c) {
  // isalnum is undefined for a negative char, which bytes from 0x80 may be, hence the cast.
  auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '_';
}

}  // namespace

// Puts braces around the number after a "$", so that text may follow it directly: "$1abc" becomes
// "${1}abc", where expand would otherwise look for a group named "1abc". Named and already braced
// references pass through as they are.
std::string groupsTemplate(std::string_view r) {
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != '$' || i + 1 == r.size()) {
      out += r[i];
      continue;
    }
    // The pair is taken in one step. Otherwise the second "$" of "$$1" would start a reference,
    // giving "$${1}" and in the end "${1}" instead of "$1".
    if (r[i + 1] == '$') {
      out += "$$";
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < r.size() && std::isdigit(static_cast<unsigned char>(r[j]))) ++j;
    if (j == i + 1) {
      out += '$';
      continue;
    }
    out += "${";
    out.append(r.substr(i + 1, j - i - 1));
    out += '}';
    // One short of the next byte, because the loop's own step adds one.
    i = j - 1;
  }
  return out;
}

// Fills the template with the groups of one match, which are offsets into "line", so the line must
// be the one the match was found in. A reference to an unknown name, a number out of range or a
// group that took no part gives nothing.
std::string expand(std::string_view t, std::string_view line, const replacer::span& m, const RE2& re) {
  std::string out;
  auto group = [&](std::string_view name) -> std::string_view {
    size_t n = 0;
    bool number = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (number) {
      for (char c : name) {
        n = n * 10 + size_t(c - '0');
        // Leaving as soon as the number passes the group count keeps a long run of digits from
        // overflowing; a number equal to the count is caught by the test at the end.
        if (n > m.groups.size()) return {};
      }
    } else {
      const auto& names = re.NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it == names.end()) return {};
      n = size_t(it->second);
    }
    if (n >= m.groups.size() || m.groups[n].first == std::string_view::npos) return {};
    return line.substr(m.groups[n].first, m.groups[n].second - m.groups[n].first);
  };
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '$') {
      out += t[i++];
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    std::string_view name;
    size_t next = 0;
    if (i + 1 < t.size() && t[i + 1] == '{') {
      size_t close = t.find('}', i + 2);
      // Without a closing brace, with nothing inside or with a byte no name may hold, "name" stays
      // empty and the "$" is later copied as plain text.
      if (close != std::string_view::npos && close > i + 2 &&
          std::all_of(t.begin() + ptrdiff_t(i + 2), t.begin() + ptrdiff_t(close), isNameByte)) {
        name = t.substr(i + 2, close - i - 2);
        next = close + 1;
      }
    } else {
      // Takes the longest run of name bytes, so "$ab_1-x" refers to "ab_1" and goes on at the "-".
      size_t j = i + 1;
      while (j < t.size() && isNameByte(t[j])) ++j;
      if (j > i + 1) {
        name = t.substr(i + 1, j - i - 1);
        next = j;
      }
    }
    if (name.empty()) {
      // A "$" that starts no reference stands for itself.
      out += '$';
      ++i;
      continue;
    }
    out.append(group(name));
    i = next;
  }
  return out;
}

// Finds the matches of one line from left to right and returns at most n that are not empty. For
// a* on "baaac" it meets an empty match at 0, "aaa" at 1 to 4, an empty one at 4 that does not
// count and an empty one at 5: three are examined, one span is returned.
std::vector<replacer::span> replacer::spans(std::string_view line, size_t n) const {
  std::vector<span> out;
  const RE2& re = *s.re;
  // One more than the pattern's own groups, because entry 0 is the whole match.
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups));
  re2::StringPiece text(line.data(), line.size());
  size_t examined = 0;
  size_t prevEnd = std::string_view::npos;
  for (size_t pos = 0; pos <= line.size() && examined < MaxLineMatches && out.size() < n;) {
    // The search gets the whole line and a start position, not the rest of the line, so that ^ and
    // word boundaries still see what stands before.
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, sub.data(), groups)) break;
    size_t start = size_t(sub[0].data() - line.data()), end = start + sub[0].size();
    bool accept = true;
    // An empty match would be found at the same place forever, so the search moves on by a whole
    // character, and by at least one byte.
    if (end == start) {
      // An empty match right after the one before does not count.
      if (start == prevEnd) accept = false;
      pos = start + (start < line.size() ? std::max<size_t>(1, json::UTF8SeqLen(line, start)) : 1);
    } else {
      pos = end;
    }
    prevEnd = end;
    if (!accept) continue;
    // Empty matches count against the limit for a line although they are not returned, which
    // bounds the work for a pattern that matches everywhere.
    ++examined;
    if (end == start) continue;
    span m;
    m.groups.reserve(size_t(groups));
    for (const auto& g : sub) {
      // A null pointer marks a group that took no part; one that matched the empty string has a
      // position and a length of 0.
      if (g.data() == nullptr) m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
      else m.groups.emplace_back(size_t(g.data() - line.data()), size_t(g.data() - line.data()) + g.size());
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> replacer::replacing(std::string_view line, const span& m) const {
  // Without a regex the text is used as typed, and a "$" in it has no meaning.
  if (!regex) return with;
  // Bounds the result before building it: a "$" can bring in at most the longest group. For
  // "${1}${1}" and a longest group of 1000 bytes that is 8 + 2 * 1000 = 2008.
  size_t longest = 0;
  for (const auto& [a, b] : m.groups)
    if (a != std::string_view::npos) longest = std::max(longest, b - a);
  size_t dollars = size_t(std::count(with.begin(), with.end(), '$'));
  if (with.size() + longest * dollars > size_t(MaxFileBytes)) return Fail(tooLargeResult());
  return expand(with, line, m, *s.re);
}

Result<replacer> newReplacer(const Query& q, std::string_view replacement) {
  auto s = compile(q);
  if (!s) return Fail(s.error());
  // A replacement holds no line break, so replacing leaves the number of lines and their endings
  // alone.
  if (replacement.size() > MaxReplacementBytes || replacement.find_first_of("\r\n") != std::string_view::npos)
    return Fail(invalid(base::Sprintf(MsgReplacementSize, int(MaxReplacementBytes))));
  replacer r;
  r.s = std::move(*s);
  r.regex = q.Regex;
  r.with = q.Regex ? groupsTemplate(replacement) : std::string(replacement);
  return r;
}

// Hands out each line with its ending apart, so that line and ending put together give back the
// input byte for byte. "a\r\nb\r" gives "a" with "\r\n" and "b" with "\r"; empty input gives no
// call, and no empty line follows a final "\n".
void eachLine(std::string_view b, const std::function<void(std::string_view, std::string_view)>& each) {
  while (!b.empty()) {
    size_t nl = b.find('\n');
    if (nl == std::string_view::npos) {
      if (b.ends_with('\r')) each(b.substr(0, b.size() - 1), "\r");
      else each(b, "");
      return;
    }
    if (nl > 0 && b[nl - 1] == '\r') each(b.substr(0, nl - 1), "\r\n");
    else each(b.substr(0, nl), "\n");
    b.remove_prefix(nl + 1);
  }
}

// Takes at most n bytes from the front and steps back to the start of a character: of two
// three-byte signs with n = 4, byte 4 lies inside the second, so 3 bytes remain.
std::string head(std::string_view s, size_t n) {
  if (s.size() <= n) return validRuns(s);
  size_t end = n;
  while (end > 0 && isContinuation(s[end])) --end;
  return validRuns(s.substr(0, end));
}

// The mirror of head: the start moves forward to a whole character, so the result may be shorter
// than n but not longer.
std::string tail(std::string_view s, size_t n) {
  if (s.size() <= n) return validRuns(s);
  size_t start = s.size() - n;
  while (start < s.size() && isContinuation(s[start])) ++start;
  return validRuns(s.substr(start));
}

Result<proto::ReplacePreview> PreviewReplace(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder,
                                             const Query& q, std::string_view replacement) {
  auto r = newReplacer(q, replacement);
  if (!r) return Fail(r.error());
  SkipTests skips;
  if (!r->s.mask.empty()) skips.push_back([&](const std::string& p) { return leavesOut(r->s.mask, p); });
  proto::ReplacePreview out;
  size_t gathered = 0;
  TextHandler handler = [&](const std::string& path, std::string_view bytes) -> Result<bool> {
    proto::ReplaceFile f;
    Error failed;
    int64_t lineNo = 0;
    eachLine(bytes, [&](std::string_view line, std::string_view) {
      ++lineNo;
      // eachLine cannot be stopped midway, so after the limit or an error the remaining lines are
      // passed over here.
      if (out.Truncated || failed) return;
      // Asks for one match more than there is room for. That extra one is not listed but proves
      // that there are more, so a folder with exactly the limit is not called truncated.
      for (const auto& m : r->spans(line, MaxPreviewMatches + 1 - gathered)) {
        if (gathered == MaxPreviewMatches) {
          out.Truncated = true;
          return;
        }
        auto with = r->replacing(line, m);
        if (!with) {
          failed = with.error();
          return;
        }
        std::string_view text = line.substr(m.start(), m.end() - m.start());
        // The text before is cut from its left and the text after from its right, so both keep the
        // part next to the match.
        f.Matches.push_back({lineNo, utf16Col(line.substr(0, m.start())), tail(line.substr(0, m.start()), BeforeBytes),
                             head(text, MatchBytes), head(line.substr(m.end()), AfterBytes), head(*with, WithBytes)});
        ++gathered;
      }
    });
    if (failed) return Fail(failed);
    if (!f.Matches.empty()) {
      f.Path = base::IsASCII(path) ? path : base::NFC(path);
      // Taken from the very bytes searched; the replacement compares it with the file's version to
      // know that the match numbers still hold.
      f.Version = Version(bytes);
      out.Files.push_back(std::move(f));
    }
    return !out.Truncated;
  };
  bool cut = false;
  auto done = eachTextFile(ctx, pool, folder, skips, handler, &cut);
  // A preview cut short says so: by the listing's limit or by the request's end.
  if (ctx.Done()) {
    // Checked before the walk's own error, so a request that ended midway still returns the
    // matches gathered so far.
    out.Truncated = true;
    return out;
  }
  if (!done) return Fail(done.error());
  if (cut) out.Truncated = true;
  return out;
}

std::string reason(const Error& err) {
  auto coded = api::AsCoded(err);
  if (!coded) return std::string(MsgNotReadOrWritten);
  // The write reports a change in its own words; here it means the file changed after the preview,
  // so the user gets the same text as from the check in replaceIn.
  if (coded->code == "conflict" && coded->message == MsgChanged) return std::string(MsgChangedSincePreview);
  return coded->message;
}

// Rebuilds one file in memory with the picked matches replaced, and writes it only after all picks
// are found and no size limit is passed. Matches are numbered from 0 through the whole file, not
// per line.
Result<replaced> replaceIn(const std::string& folder, const replacer& r, const Keeper& keeper,
                           const std::string& path, const std::string& version, std::vector<int64_t> picked) {
  auto read = Read(folder, path);
  if (!read) return Fail(fsError(read.error()));
  if (read->version != version) return Fail(base::Coded("conflict", std::string(MsgChangedSincePreview)));
  // Sorted, the picks can be met in one pass over the file; without duplicates the reported count
  // is right: 4, 1, 4 becomes 1, 4 and counts 2.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  if (picked.empty()) return Fail(invalid(MsgNonePicked));
  const int64_t last = picked.back();
  std::string out;
  out.reserve(read->bytes.size());
  int64_t n = 0;  // the number of the next match
  size_t next = 0;  // the next picked index to look for
  Error failed;
  eachLine(read->bytes, [&](std::string_view line, std::string_view end) {
    if (failed) return;
    size_t at = 0;
    if (n <= last) {
      // Looks no further than the last pick: with last = 5 and n = 3, three matches (3, 4 and 5)
      // are enough. Later lines are copied unsearched.
      for (const auto& m : r.spans(line, size_t(last - n + 1))) {
        while (next < picked.size() && picked[next] < n) ++next;
        if (next < picked.size() && picked[next] == n) {
          auto with = r.replacing(line, m);
          if (!with) {
            failed = with.error();
            return;
          }
          if (out.size() + (m.start() - at) + with->size() > size_t(MaxFileBytes)) {
            failed = tooLargeResult();
            return;
          }
          out.append(line.substr(at, m.start() - at));
          out += *with;
          at = m.end();
        }
        // Counts unpicked matches too, since the numbers refer to all that spans returns.
        ++n;
      }
    }
    out.append(line.substr(at));
    out.append(end);
  });
  if (failed) return Fail(failed);
  // When the last pick was reached, n is last + 1. With a pick of 5 and four matches n stays 4,
  // and the file is refused before anything is written.
  if (picked.front() < 0 || last >= n) return Fail(invalid(MsgPickNotInFile));
  replaced got;
  std::string clean = base::Clean(path);
  // The old bytes go to the keeper before the write and the new ones after it has succeeded, so
  // "after" stands for content that really reached the file.
  if (keeper) got.before = keeper(clean, read->bytes, {});
  // Passes on the version just read, so that a change between the read and this write can be
  // noticed.
  if (auto w = Write(folder, path, read->version, out); !w) return Fail(fsError(w.error()));
  if (keeper) got.after = keeper(clean, out, proto::HistoryAuthor{"you", ""});
  got.count = int64_t(picked.size());
  return got;
}

Result<proto::ReplaceResult> Replace(const Ctx& ctx, const std::string& folder,
                                     const std::vector<proto::ReplacePick>& picks, const Keeper& keeper,
                                     const Query& q, std::string_view replacement) {
  auto r = newReplacer(q, replacement);
  if (!r) return Fail(r.error());
  proto::ReplaceResult out;
  for (const auto& pick : picks) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto got = replaceIn(folder, *r, keeper, pick.Path, pick.Version, pick.Matches);
    if (!got) {
      out.Refused.push_back({pick.Path, reason(got.error())});
      continue;
    }
    proto::ReplacedFile f{pick.Path, got->count, "", ""};
    // The two marks are given together or not at all: both must exist and differ, else both stay
    // empty.
    if (!got->before.empty() && !got->after.empty() && got->before != got->after) {
      f.Before = got->before;
      f.After = got->after;
    }
    out.Replaced.push_back(std::move(f));
  }
  return out;
}

namespace {

// Shared by both methods, so preview and replacement search by the same terms. The values are
// positional and must follow the order of Query's fields.
Query queryOf(const proto::SearchParams& p) { return {p.Query, p.CaseSensitive, p.Regex, p.WholeWord, 0, p.Mask}; }

}  // namespace

Result<proto::ReplacePreview> previewMethod(Files& files, const Ctx& ctx, const proto::ReplacePreviewParams& p) {
  auto folder = files.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  return PreviewReplace(ctx, files.pool, *folder, queryOf(p), p.Replacement);
}

Result<proto::ReplaceResult> replaceMethod(Files& files, const Ctx& ctx, const proto::ReplaceParams& p) {
  auto folder = files.projects.Folder(p.ProjectID, p.Repo, p.Checkout);
  if (!folder) return Fail(folder.error());
  std::vector<std::string> paths;
  // A path that cleanChange refuses is left out of the keeper's list only; the pick itself still
  // goes to Replace, which answers for it.
  for (const auto& pick : p.Files)
    if (auto clean = cleanChange(pick.Path)) paths.push_back(*clean);
  Keeper keeper = files.history.Keeping(*folder, paths);
  return Replace(ctx, *folder, p.Files, keeper, queryOf(p), p.Replacement);
}

}  // namespace qm::files
