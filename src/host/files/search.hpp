// The text search of a checkout: every text file read in list order, one hit a
// matching line, at most 500, streamed as SearchHit records. Inside a git work
// tree git first names the files that can hold the query's required literals at
// all ("git grep -l"), then the files changed on disk and the untracked ones are
// read too; elsewhere, or when the query has no literal worth asking for, every
// listed file is read.
//
// Reading runs ahead of matching: a lister task queues up to 8 files, each read
// by a short task of its own through the folder it lies in (one opened folder
// shared by consecutive files of a folder), and the caller takes the texts in
// list order. A file that is not regular, is over 5 MiB, is one of the host's
// state files or holds a NUL in its first 8,000 bytes has no text.
//
// Queries are RE2 patterns (leftmost-first, "\b" an ASCII word boundary) or
// plain text; a pattern that does not parse is refused with a sentence saying
// what is wrong with it.
//
// Threads: any number of searches at once; they share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/mask.hpp"
#include "host/files/names.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace qm::api {
class Server;
}  // namespace qm::api

namespace qm::confine {
class Root;
}  // namespace qm::confine

namespace qm::files {

class Projects;

inline constexpr size_t MaxQueryBytes = 1000;
inline constexpr int MaxHits = 500;
inline constexpr size_t NULProbe = 8000;       // bytes looked at for a NUL
inline constexpr size_t ExcerptBytes = 400;
inline constexpr size_t ExcerptLead = 100;     // bytes of the line shown before the hit
inline constexpr size_t ReadAhead = 8;         // files queued ahead of the matching
inline constexpr int64_t SearchReserve = 5242880;
inline constexpr std::string_view MsgQuerySize = "search for 1 to %d bytes on one line";
inline constexpr std::string_view MsgNotSearchable = "that text cannot be searched for";
inline constexpr std::string_view MsgBadPattern = "the pattern is not valid: %s";
inline constexpr std::string_view MsgMatchesEmpty = "the pattern matches empty text, so it would match every line";
inline constexpr std::string_view MsgGitSearch = "git could not search the files";
inline constexpr std::string_view ListerPhrase = "walking the files of a search";
inline constexpr std::string_view ReaderPhrase = "reading a file for a search";

struct Query {
  std::string Text;
  bool CaseSensitive = false;
  bool Regex = false;
  bool WholeWord = false;
  int Group = 0;  // above 0: hits stand at the start of that capture group
  std::string Mask;
};

// A compiled query with its mask.
struct search {
  Pattern re;
  fileMask mask;
};

// 1 to 1,000 bytes, no line end.
Status checkQuery(std::string_view text);
Result<Pattern> compilePattern(const Query& q);
Result<search> compile(const Query& q);
// The sentence for a pattern that RE2 refused: chosen by the problem its
// parser found in the user's own text.
std::string patternProblem(std::string_view text, const re2::RE2& failed);
// The user's pattern as RE2 reads it: "(?<name>" spelt "(?P<name>".
std::string rewriteNamedGroups(std::string_view pattern);

// The literals every match holds on its line, for git to find the files with.
struct Literals {
  std::vector<std::string> texts;
  bool ignoreCase = false;
  bool usable() const { return !texts.empty(); }
};
Literals prefilter(const Query& q);
// The literals a pattern (already known to parse) requires, in order; fold
// tells whether one of them is matched without case.
std::vector<std::string> requiredLiterals(std::string_view pattern, bool& fold);

// The start and end of the line's first non-empty match.
struct Span {
  size_t start = 0, end = 0;
};
std::optional<Span> match(const re2::RE2& re, std::string_view line);
// Up to 400 bytes of the line from at most 100 before offset, cut to whole
// characters, each run of invalid bytes one U+FFFD.
std::string excerpt(std::string_view line, size_t offset);
// 1 plus the UTF-16 code units of the bytes (an invalid byte counts 1).
int64_t utf16Col(std::string_view before);
// Each run of bytes that are not UTF-8 as one U+FFFD.
std::string validRuns(std::string_view s);

// What the reading pipeline hands on: whether to go on.
using TextHandler = std::function<Result<bool>(const std::string& path, std::string_view bytes)>;
// Calls feed with paths in order until feed answers false.
using Feed = std::function<bool(const std::string& path)>;
using Source = std::function<Status(const Ctx& ctx, const Feed& feed)>;
Source listed(std::vector<std::string> paths);
Source listed(SharedPaths paths);

// The file's bytes when it is text (see above); none otherwise.
std::optional<std::string> readText(const confine::Root& dir, const std::string& name);
// Reads the source's files ahead, hands each text to the handler in order.
Status readTexts(const Ctx& ctx, const std::string& folder, const Source& source, const SkipTests& skips,
                 const TextHandler& handler);
// Every listed text file of the folder, in list order; cut (when given) tells
// whether the listing stopped at its limit.
Status eachTextFile(const Ctx& ctx, const std::string& folder, const SkipTests& skips, const TextHandler& handler,
                    bool* cut = nullptr);
// The files git names for the literals, then the changed and the untracked ones.
Status searchRepo(const Ctx& ctx, const std::string& folder, const Literals& lits, const SkipTests& skips,
                  const TextHandler& handler, const std::function<bool()>& done);

Status searchIn(const Ctx& ctx, const std::string& folder, const Writer& write, bool inTree, const Query& q,
                SkipTests skips);
Status Search(const Ctx& ctx, const std::string& folder, const Writer& write, const SkipTests& skips,
              const Query& q);

// Compiles, checks the role's limits, reserves and opens the stream whose task
// runs Search; the stream's id.
Result<uint32_t> streamSearch(const Ctx& ctx, api::Conn& c, const std::string& folder, const Query& q);

// The handler of "files.search".
Result<proto::StreamResult> searchMethod(const Projects& projects, const Ctx& ctx, api::Conn& c,
                                         const proto::SearchParams& p);

// The marker words of the TODO search, fetched for each request.
using WordsFunc = std::function<std::vector<std::string>()>;
// The pattern that finds a marker word in a comment.
std::string todoPattern(const std::vector<std::string>& words);
// Registers "files.todos".
void RegisterTodos(api::Server& srv, const Projects& projects, WordsFunc words);

}  // namespace qm::files
