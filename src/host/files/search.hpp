// The text search of a checkout: every text file read in list order, one hit a
// matching line, at most 500, streamed as SearchHit records. Inside a git work
// tree, when the query has literals every match needs, git's index names the
// tracked files (read from disk as they are now) and then the untracked, not
// ignored ones; elsewhere, or without such literals, every listed file is read
// in list order (in a work tree the tracked files are read while git lists the
// untracked ones, whose hits then take their places among theirs). A file that
// lacks one of the literals is passed over unmatched.
//
// Reading runs ahead of the caller: a lister task (on the pool the search is
// given) queues the files in batches,
// and a few reader threads of the reading's own, started with it and joined
// before it returns, take the batches in turn and read each file through the
// folder it lies in (one opened folder shared by consecutive files of a
// folder); the caller takes the batches in list order. Others get one text a
// batch, 8 batches ahead; the search matches its files in the readers, each
// with a matcher of its own, so the caller only writes what they found, and
// its batches start small and double up to a size fitted to the list, 12
// ahead: the first hits come at once, and a long list costs few hand-offs. A
// file that is not regular, is over 5 MiB, is one of the host's state files
// or holds a NUL in its first 8,000 bytes has no text.
//
// A reader reads into a buffer of its own, reused from file to file and let
// go once it held a large file; a search that read many files gives the freed
// memory back to the system when it ends.
//
// Queries are RE2 patterns (leftmost-first, "\b" an ASCII word boundary) or
// plain text; a pattern that does not parse is refused with a sentence saying
// what is wrong with it.
//
// Threads: any number of searches at once; they share only the pool and the
// listing cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/checkouts.hpp"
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
inline constexpr size_t ReadAhead = 8;         // batches queued ahead of the caller
inline constexpr size_t MaxBatch = 1024;       // files one reader of a search reads and matches in turn
inline constexpr size_t SearchAhead = 12;      // the search's batches queued ahead, each read at once
inline constexpr size_t FirstBatch = 8;        // files of a search's first batch; each next one doubles
inline constexpr size_t MaxReaders = 16;       // reader threads of one reading
inline constexpr size_t ReaderKeep = 1048576;  // bytes of a reader's buffer kept for the next file
inline constexpr size_t TrimAfter = 256;       // files read by a search after which freed memory is given back
inline constexpr size_t UntrackedAfter = 4096; // tracked files read before git lists the untracked ones
inline constexpr size_t MaxLateFiles = 256;    // untracked files a search reads between the tracked ones' hits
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

// The literals every match holds on its line: a file without one of them is
// not matched.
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

// What a reader makes of a file's text, on the reader's thread: what the
// handler then gets, or none to pass the file over. The text is the reader's
// buffer, good until the call returns.
using Examine = std::function<std::optional<std::string>(const std::string& path, std::string_view text)>;
struct Readers {
  // Called once on each reader thread for that reader's examine; none: the
  // handler gets the text.
  std::function<Examine()> examiner;
  size_t batch = 1;  // files one reader reads in turn; 0: sized to the list
  size_t ahead = ReadAhead;  // batches queued ahead of the caller, each read at once
  bool growing = false;      // batches start at FirstBatch files and double up to batch
  // Called once, on a reader, when longAfter files were read.
  std::function<void()> onLong;
  size_t longAfter = 0;
};

// The file's bytes when it is text (see above); none otherwise.
std::optional<std::string> readText(const confine::Root& dir, const std::string& name);
// The same read into buf (grown as needed, never shrunk here): the text, a
// view of buf.
std::optional<std::string_view> readTextInto(const confine::Root& dir, const std::string& name, std::string& buf);
// Reads the source's files ahead, hands each text (or what examine made of
// it) to the handler in order.
Status readTexts(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const Source& source,
                 const SkipTests& skips, const TextHandler& handler, const Readers& how = {});
// Every listed text file of the folder, in list order; cut (when given) tells
// whether the listing stopped at its limit.
Status eachTextFile(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const SkipTests& skips,
                    const TextHandler& handler, bool* cut = nullptr, const Readers& how = {});
// The tracked files of a work tree as they are on disk, in the index's order,
// then, unless done, the untracked ones that are not ignored. git walks the
// folder for those once 4,096 tracked files were read, or all of them: a
// search that is done before then never starts it.
Status searchRepo(const Ctx& ctx, const Work& work, const std::string& folder, const SkipTests& skips,
                  const TextHandler& handler, const std::function<bool()>& done, const Readers& how = {});

Status searchIn(const Ctx& ctx, const Work& work, const std::string& folder, const Writer& write, bool inTree,
                const Query& q, SkipTests skips);
Status Search(const Ctx& ctx, const Work& work, const std::string& folder, const Writer& write,
              const SkipTests& skips, const Query& q);

// Compiles, checks the role's limits, reserves and opens the stream whose task
// runs Search; the stream's id.
Result<uint32_t> streamSearch(const Ctx& ctx, const Work& work, api::Conn& c, const std::string& folder,
                              const Query& q);

// The handler of "files.search".
Result<proto::StreamResult> searchMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                         const proto::SearchParams& p);

// The marker words of the TODO search, fetched for each request.
using WordsFunc = std::function<std::vector<std::string>()>;
// The pattern that finds a marker word in a comment.
std::string todoPattern(const std::vector<std::string>& words);
// Registers "files.todos"; the checkouts and the work outlive the server's connections.
void RegisterTodos(api::Server& srv, const Checkouts& checkouts, const Work& work, WordsFunc words);

}  // namespace qm::files
