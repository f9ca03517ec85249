// Reading conversations: the messages of a transcript, the search over a
// project's conversations, a conversation page by page, and its export as
// Markdown. Transcripts are opened read-only; Claude Code may append meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/claude/stored.hpp"
#include "host/claude/transcripts.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"

namespace qm::claude {

namespace {

constexpr int64_t MiB = 1 << 20;
// The first limit is for a whole search and the second for one file, so eight files read to their
// limit use it up.
constexpr int64_t SearchRead = 512 * MiB, SearchFileRead = 64 * MiB;
constexpr size_t SearchConversations = 200, SearchMatches = 50, Snippets = 3;
constexpr size_t MinQuery = 2, MaxQuery = 200;
// A page ends at whichever comes first: the bytes read, the bytes of text or the number of turns.
constexpr int64_t PageRead = 64 * MiB, PageText = MiB;
constexpr size_t PageTurns = 200;
constexpr int64_t ExportRead = 512 * MiB, ExportText = 8 * MiB;
constexpr size_t SnippetRoom = 160, MaxSlug = 60;

std::string titleOr(const std::string& t) { return t.empty() ? std::string("Conversation") : t; }

std::string utc(base::SysTime t) { return base::FormatRFC3339UTC(t); }

// A text field of a block: absent and null are empty; another type fails.
bool textOf(const json::Value& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The first n characters of s (or all of it).
std::string_view headRunes(std::string_view s, size_t n) {
  size_t i = 0, len = 0;
  for (size_t c = 0; i < s.size() && c < n; i += len, ++c) api::DecodeRune(s, i, len);
  return s.substr(0, i);
}

// The last n characters of s (or all of it).
std::string_view tailRunes(std::string_view s, size_t n) {
  size_t count = api::Runes(s);
  if (count <= n) return s;
  // Skips the leading count - n characters, so the cut falls between two characters and not inside
  // one.
  return s.substr(headRunes(s, count - n).size());
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An escape "\u" with up to four hex digits that may hide a letter of the query.
bool hidingEscape(std::string_view line) {
  for (size_t i = line.find('\\'); i != std::string_view::npos; i = line.find('\\', i + 1)) {
    // An escaped backslash before a "u" is looked at again from its second backslash and may
    // answer yes for nothing. That costs one parse and loses no match.
    if (i + 1 >= line.size() || line[i + 1] != 'u') continue;
    size_t n = 0;
    char32_t v = 0;
    while (n < 4 && i + 2 + n < line.size() && hex(line[i + 2 + n])) {
      char c = line[i + 2 + n];
      v = v * 16 + char32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++n;
    }
    // A short escape is let through for the parser to judge. Printable ASCII may be a letter of
    // the query, and U+017F and U+212A match "s" and "k" when case is ignored.
    if (n < 4 || (v >= 0x20 && v <= 0x7e) || v == 0x17f || v == 0x212a) return true;
  }
  return false;
}

// Whether the line holds the lower-case ASCII query with its letters in either
// case; only the places where its first byte stands are compared.
bool holdsFolded(std::string_view line, std::string_view q) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  // The query must not be empty, as its first byte is read here; Search requires at least two
  // characters.
  char lo = q[0], up = upper(lo);
  // A first byte without case, such as a digit, needs one search only, so the other position stays
  // at npos.
  size_t nl = line.find(lo), nu = lo == up ? std::string_view::npos : line.find(up);
  for (;;) {
    size_t at = std::min(nl, nu);
    // Later places lie further right, so once the query no longer fits, none can hold it.
    if (at == std::string_view::npos || at + q.size() > line.size()) return false;
    size_t i = 1;
    while (i < q.size() && (line[at + i] == q[i] || line[at + i] == upper(q[i]))) ++i;
    if (i == q.size()) return true;
    // Only the position just tried moves on; the other is still ahead and need not be searched for
    // again.
    if (at == nl) nl = line.find(lo, at + 1);
    else nu = line.find(up, at + 1);
  }
}

}  // namespace

// Turns one transcript line into a message, or nothing when it is not one to show: broken JSON, a
// meta line, another type, or neither text nor tools left. Callers skip such lines without an
// error.
std::optional<Message> message(std::string_view line) {
  auto v = json::Value::parse(line, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  if (auto meta = v.find("isMeta"); meta != v.end() && meta->is_boolean() && meta->get<bool>()) return std::nullopt;
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return std::nullopt;
  Message m;
  if (*type == "assistant") m.claude = true;
  else if (*type != "user") return std::nullopt;
  auto msg = v.find("message");
  if (msg == v.end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end()) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
    // Text that Claude Code itself puts in.
    if (!text.empty() && text[0] == '<') return std::nullopt;
  } else if (content->is_array()) {
    for (const auto& b : *content) {
      if (b.is_null()) continue;
      if (!b.is_object()) return std::nullopt;
      std::string bt, bx, name;
      // One field of the wrong type drops the whole line, not just its block.
      if (!textOf(b, "type", bt) || !textOf(b, "text", bx) || !textOf(b, "name", name)) return std::nullopt;
      // Here a leading "<" drops this block only; the other blocks of the line still count, unlike
      // in the plain string form above.
      if (bt == "text" && !bx.empty() && bx[0] != '<') {
        if (!text.empty()) text += "\n\n";
        text += bx;
      } else if (bt == "tool_use" && !name.empty()) {
        m.tools.push_back(std::move(name));
      }
    }
  } else {
    return std::nullopt;
  }
  m.text = std::string(base::TrimSpace(text));
  // A line that only uses tools has no text but is still a message.
  if (m.text.empty() && m.tools.empty()) return std::nullopt;
  return m;
}

// Reads from the descriptor's current position, so offsets given to the handler and in the result
// count from there and not from the file's start. A null filter lets each line through. The
// handler stops the reading by returning false; read may then lie beyond offset, since it counts
// whole chunks.
Result<MessagesRead> messagesAt(int fd, int64_t limit, const std::function<bool(std::string_view)>& filter,
                                const std::function<bool(Message&, int64_t)>& handler) {
  MessagesRead r;
  std::string buf(64 << 10, '\0'), line;
  // Counts the line's bytes, newline included, even after its text was thrown away, which is how
  // an overlong line is still known at its end.
  int64_t lineLen = 0;
  // A line's end: false stops reading.
  // A line's end: false stops reading. A line that lies whole in the chunk read
  // is looked at where it lies.
  auto take = [&](int64_t end, std::string_view whole) -> bool {
    bool over = lineLen > MaxLine;
    lineLen = 0;
    // A null data pointer means the line was gathered in pieces. A blank line in the chunk has a
    // pointer but no length, so it is not mistaken for that.
    std::string_view text = whole.data() ? whole : std::string_view(line);
    bool go = true;
    if (!over && !text.empty() && (!filter || filter(text)))
      if (auto m = message(base::TrimSpace(text))) go = handler(*m, end);
    line.clear();
    return go;
  };
  while (r.read < limit) {
    ssize_t n = ::read(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), limit - r.read)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::Errno(errno));
    if (n == 0) break;
    std::string_view chunk(buf.data(), size_t(n));
    int64_t base = r.read;
    r.read += n;
    for (size_t p = 0; p < chunk.size();) {
      size_t nl = chunk.find('\n', p);
      size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
      std::string_view seg = chunk.substr(p, (nl == std::string_view::npos ? chunk.size() : nl) - p);
      // Taken before lineLen grows: true only when no part of this line came with an earlier
      // chunk.
      bool fresh = lineLen == 0;
      lineLen += int64_t(end - p);
      p = end;
      if (nl != std::string_view::npos && fresh) {
        r.offset = base + int64_t(end);
        if (!take(r.offset, seg)) return r;
        continue;
      }
      // An overlong line's text is dropped at once, so a huge line cannot fill the memory; its
      // length goes on being counted.
      if (lineLen <= MaxLine) line.append(seg);
      else line.clear();
      if (nl == std::string_view::npos) break;
      r.offset = base + int64_t(end);
      if (!take(r.offset, {})) return r;
    }
  }
  // The last line may lack its newline, being still written or cut by the limit. It is tried too,
  // with an end beyond r.offset, which stays at the last whole line; Turns relies on that
  // difference.
  if (lineLen > 0) take(r.read, {});
  return r;
}

// Makes a cheap test on the raw line that spares most parsing. A false yes costs one parse, but a
// false no would lose a match. A query with characters that JSON may write in another form gets
// nullptr, so every line is parsed.
std::function<bool(std::string_view)> mayHold(std::string_view query) {
  std::string q = base::Lower(query);
  for (unsigned char c : q)
    if (c < 32 || c == '"' || c == '/' || c == '\\' || c >= 128) return nullptr;
  return [q](std::string_view line) {
    if (holdsFolded(line, q)) return true;
    // The Kelvin sign and the long s match "k" and "s" when case is ignored, but their bytes
    // differ from the query's.
    if (line.find("\u212A") != std::string_view::npos || line.find("\u017F") != std::string_view::npos) return true;
    return line.find('\\') != std::string_view::npos && hidingEscape(line);
  };
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    char32_t r = api::DecodeRune(text, i, len);
    bool white = r == '\n' || r == '\r' || r == '\t' || base::TrimSpace(text.substr(i, len)).empty();
    if (white) {
      // The blank is only remembered and written before the next shown character, so none stands
      // at the start or end and a run becomes one.
      space = !out.empty();
      continue;
    }
    if (api::HiddenRune(r)) continue;
    if (space) out += ' ';
    space = false;
    out.append(text.substr(i, len));
  }
  return out;
}

// Start and end are byte positions of the match. A match of 10 characters leaves room for 150: a
// long text before it is cut to "..." and its last 47, and the text after gets the remaining 100
// and its own "...".
std::string snippet(std::string_view text, size_t start, size_t end) {
  std::string before = oneLine(text.substr(0, start)), match = oneLine(text.substr(start, end - start)),
              after = oneLine(text.substr(end));
  // A match of 160 characters or more leaves no room; it is kept whole and its surroundings shrink
  // to dots.
  size_t room = SnippetRoom > api::Runes(match) ? SnippetRoom - api::Runes(match) : 0;
  size_t third = room / 3;
  if (api::Runes(before) > third) before = "..." + std::string(tailRunes(before, third > 3 ? third - 3 : 0));
  size_t left = room > api::Runes(before) ? room - api::Runes(before) : 0;
  if (api::Runes(after) > left) after = std::string(headRunes(after, left)) + "...";
  return std::string(base::TrimSpace(before + " " + match + " " + after));
}

std::string slug(std::string_view title) {
  std::string out;
  bool run = false;
  for (size_t i = 0, len = 0; i < title.size(); i += len) {
    char32_t r = api::DecodeRune(title, i, len);
    if (r == ' ' || r == '_' || r == '-' || base::IsLetterOrDigit(r)) {
      out.append(title.substr(i, len));
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  auto edge = [](char c) { return c == ' ' || c == '-'; };
  auto trimEnd = [&](std::string_view v) {
    while (!v.empty() && edge(v.back())) v.remove_suffix(1);
    return v;
  };
  std::string_view s = out;
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  s = trimEnd(s);
  // The cut may leave a blank or dash at the new end, so the end is trimmed again.
  if (api::Runes(s) > MaxSlug) s = trimEnd(headRunes(s, MaxSlug));
  return (s.empty() ? std::string("conversation") : std::string(s)) + ".md";
}

std::string exportDate(base::SysTime t) {
  static constexpr std::array<const char*, 12> months = {"January", "February", "March",     "April",   "May",      "June",
                                                         "July",    "August",   "September", "October", "November", "December"};
  // Rounded down to whole seconds before the conversion, so a fraction cannot move the time
  // forward.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return base::Sprintf("%d %s %04d, %02d:%02d UTC", tm.tm_mday, months[size_t(tm.tm_mon)], tm.tm_year + 1900,
                       tm.tm_hour, tm.tm_min);
}

Result<proto::SessionSearchResult> Transcripts::Search(const Ctx& ctx, const std::string& projectId,
                                                       const std::string& query) {
  std::string_view q = base::TrimSpace(query);
  size_t n = api::Runes(q);
  if (n < MinQuery || n > MaxQuery || api::Hidden(q))
    return Fail(api::Errorf(api::CodeInvalid, "search for 2 to %d characters on one line", int(MaxQuery)));
  RE2::Options ro;
  // Taken literally, signs such as "." or "(" in the query match themselves and are no pattern.
  ro.set_literal(true);
  ro.set_case_sensitive(false);
  ro.set_log_errors(false);
  RE2 re(re2::StringPiece(q.data(), q.size()), ro);
  if (!re.ok()) return Fail(api::Errorf(api::CodeInvalid, "search for 2 to %d characters on one line", int(MaxQuery)));
  auto filter = mayHold(q);

  auto all = stored_.list(projects_, projectId);
  if (!all) return Fail(all.error());
  std::map<std::string, std::string> sessionOf;
  // Links a conversation to its session for the results; if several sessions share one
  // conversation, the last listed wins.
  for (const auto& s : sessions_())
    if (s.ProjectID == projectId) sessionOf[s.ConversationID] = s.ID;

  proto::SessionSearchResult out;
  int64_t budget = SearchRead;
  for (size_t i = 0; i < all->size() && i < SearchConversations && !ctx.Done(); ++i) {
    if (budget <= 0) {
      out.More = true;
      break;
    }
    const Found& f = (*all)[i];
    auto fd = openRegular(f.path);
    // A file that cannot be opened is passed over, so that it does not fail the whole search.
    if (!fd) continue;
    std::vector<std::string> snippets;
    auto read = messagesAt(fd->get(), std::min(budget, SearchFileRead), filter, [&](Message& m, int64_t) {
      re2::StringPiece text(m.text), hit;
      size_t at = 0;
      while (snippets.size() < Snippets && at < m.text.size() &&
             re.Match(text, at, m.text.size(), RE2::UNANCHORED, &hit, 1)) {
        // The hit points into m.text, so the difference of the pointers is the byte position of
        // the match.
        size_t start = size_t(hit.data() - m.text.data());
        snippets.push_back((m.claude ? "Claude: " : "You: ") + snippet(m.text, start, start + hit.size()));
        // Goes on behind the hit, so matches do not overlap; the step of at least 1 keeps an empty
        // hit from looping forever.
        at = start + std::max<size_t>(hit.size(), 1);
      }
      return snippets.size() < Snippets;
    });
    // After a failed read the budget stays as it was, and snippets found before the failure are
    // still used.
    if (read) budget -= read->read;
    if (snippets.empty()) continue;
    // Asked only once a further conversation has matched, so More is set here when there really is
    // another result.
    if (out.Matches.size() >= SearchMatches) {
      out.More = true;
      break;
    }
    out.Matches.push_back({f.id, titleOr(stored_.title(f.path)), utc(f.updated),
                           sessionOf.contains(f.id) ? sessionOf[f.id] : std::string(), std::move(snippets)});
  }
  return out;
}

// The place "after" is a byte position in the file, 0 for the first page and later the Next of the
// page before.
Result<proto::TurnsPage> Transcripts::Turns(const std::string& projectId, const std::string& conversationId,
                                            int64_t after) {
  auto f = stored_.one(projects_, projectId, conversationId);
  if (!f) return Fail(f.error());
  proto::TurnsPage page;
  page.Title = titleOr(f->title);
  page.UpdatedAt = utc(f->updated);
  auto fd = openRegular(f->path);
  struct stat sb{};
  if (!fd || ::fstat(fd->get(), &sb) != 0) return Fail(api::Errorf(api::CodeNotFound, "that conversation is not stored"));
  auto notAPlace = [] { return Fail(api::Errorf(api::CodeInvalid, "that is not a place in the conversation")); };
  if (after < 0 || after > sb.st_size) return notAPlace();
  if (after > 0) {
    char before = 0;
    // A place is valid only right after a newline; anywhere else the reading would begin inside a
    // line. The pread leaves the file position alone, so the lseek below sets where messagesAt
    // starts.
    if (::pread(fd->get(), &before, 1, after - 1) != 1 || before != '\n') return notAPlace();
    if (::lseek(fd->get(), after, SEEK_SET) != after) return Fail(base::Errno(errno));
  }
  int64_t next = 0, text = 0;
  bool stopped = false;
  auto read = messagesAt(fd->get(), PageRead, nullptr, [&](Message& m, int64_t end) {
    page.Turns.push_back({m.claude, std::move(m.text), std::move(m.tools)});
    text += int64_t(page.Turns.back().Text.size());
    next = after + end;
    // Checked after the turn is added, so the turn that crosses the text limit is still on the
    // page and a huge one cannot block the way.
    stopped = page.Turns.size() >= PageTurns || text >= PageText;
    return !stopped;
  });
  if (!read) return Fail(read.error());
  bool more = stopped;
  if (read->read >= PageRead) {
    // The end of the last whole line within the limit, as a position in the file.
    int64_t whole = after + read->offset;
    // The last turn came from a line the limit cut.
    if (!page.Turns.empty() && next > whole) {
      page.Turns.pop_back();
      next = whole;
    }
    if (!stopped) {
      // Lines without a turn are skipped for the next page too. If not one whole line fitted, next
      // equals after, and no further page is offered instead of the same one again.
      next = std::max(next, whole);
      more = next > after;
    }
  }
  // At the end of the file, by its size when opened, Next is left unset.
  if (more && next < sb.st_size) page.Next = next;
  return page;
}

Result<Manager::Export> Transcripts::Transcript(const std::string& projectId, const std::string& conversationId) {
  auto f = stored_.one(projects_, projectId, conversationId);
  if (!f) return Fail(f.error());
  auto fd = openRegular(f->path);
  if (!fd) return Fail(api::Errorf(api::CodeNotFound, "that conversation is not stored"));
  std::string md = "# " + oneLine(titleOr(f->title)) + "\n\n" + exportDate(f->updated) + "\n";
  // Empty at first and so unequal to either speaker: the first message gets a heading, and later
  // ones only when the speaker changes.
  std::optional<bool> speaker;
  // One byte more than allowed is read, which tells a file of exactly the limit from a larger one.
  auto read = messagesAt(fd->get(), ExportRead + 1, nullptr, [&](Message& m, int64_t) {
    if (speaker != m.claude) md += m.claude ? "\n## Claude\n" : "\n## You\n";
    speaker = m.claude;
    if (!m.text.empty()) md += "\n" + m.text + "\n";
    if (!m.tools.empty()) {
      md += "\n_Used ";
      for (size_t i = 0; i < m.tools.size(); ++i) md += (i ? ", " : "") + m.tools[i];
      md += "._\n";
    }
    // Stops at the first message that goes over, so the text outgrows its limit by one message at
    // most; the check below then refuses the export instead of handing over a part.
    return int64_t(md.size()) <= ExportText;
  });
  if (!read) return Fail(read.error());
  if (int64_t(md.size()) > ExportText)
    return Fail(api::Errorf(api::CodeTooLarge, "the conversation is over %d MB as text", int(ExportText / MiB)));
  if (read->read > ExportRead)
    return Fail(api::Errorf(api::CodeTooLarge, "the conversation's file is over %d MB", int(ExportRead / MiB)));
  return Manager::Export{slug(f->title), std::move(md)};
}

}  // namespace qm::claude
