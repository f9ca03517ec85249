// Claude Code's stored conversations: where a working folder's transcripts lie,
// a project's conversations with their titles, and the messages of one
// transcript. The files are only read. Inside the package only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/claude/claude.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"

namespace qm::claude {

inline constexpr size_t KeptPlaces = 4096;  // entries of either cache before it starts over
inline constexpr int64_t TitleHead = 256 << 10, TitleTail = 64 << 10;
inline constexpr int64_t MaxLine = 1 << 20;  // a transcript line over this is passed over

// Claude Code's name for a working folder's folder: ASCII letters and digits
// kept, other characters "-", those beyond U+FFFF "--".
std::string folderName(std::string_view path);
// The folders in projectsDir that may hold the working folder's transcripts.
std::vector<std::string> namedDirs(const std::string& projectsDir, std::string_view path);
// Opens a file for reading when it is a regular file (links followed).
Result<base::Fd> openRegular(const std::string& path);
// The title of a transcript: its custom title, else its summary, else its first
// prompt, each shortened as a session name; "" when none.
std::string readTitle(const std::string& path);

// One stored conversation.
struct Found {
  std::string id, path, checkout, title;
  base::SysTime updated{};
};

// A project's conversations, with the places and titles seen kept in memory.
class Stored {
 public:
  // projectsDir: Claude Code's "projects" folder; "" when there is none.
  explicit Stored(std::string projectsDir) : projects_(std::move(projectsDir)) {}
  // The folders of a working folder, those of its resolved path first.
  std::vector<std::string> dirs(const std::string& folder) const;
  // The transcript of a conversation in the working folder, or "".
  std::string transcript(const std::string& folder, const std::string& id) const;
  // The project's conversations, newest first, without titles.
  Result<std::vector<Found>> list(const Projects* projects, const std::string& projectId);
  // One conversation with its title; "not_found" "that conversation is not stored".
  Result<Found> one(const Projects* projects, const std::string& projectId, const std::string& id);
  std::string title(const std::string& path);

 private:
  struct Kept {
    int64_t size = 0;
    base::SysTime mod{};
    std::string title;
  };
  const std::string projects_;
  base::Mutex placesMu_;
  std::map<std::pair<std::string, std::string>, Found> places_ QM_GUARDED_BY(placesMu_);
  base::Mutex titlesMu_;
  std::map<std::string, Kept> titles_ QM_GUARDED_BY(titlesMu_);
};

// One message of a transcript.
struct Message {
  bool claude = false;
  std::string text;
  std::vector<std::string> tools;
};
// A transcript line as a message, or none.
std::optional<Message> message(std::string_view line);

// How a read of messages ended: the offset after the last line that ended with
// a newline, and the bytes read.
struct MessagesRead {
  int64_t offset = 0;
  int64_t read = 0;
};
// Reads messages from fd, at most limit bytes; a filter, when given, sees each
// raw line first. The handler gets each message and the offset after its line
// and answers whether to go on.
Result<MessagesRead> messagesAt(int fd, int64_t limit, const std::function<bool(std::string_view)>& filter,
                                const std::function<bool(Message&, int64_t)>& handler);

// The search's cheap test of a raw line; none when every line must be decoded.
std::function<bool(std::string_view)> mayHold(std::string_view query);
// A snippet around text[start, end).
std::string snippet(std::string_view text, size_t start, size_t end);
// Newlines, returns and tabs as spaces, hidden characters dropped, runs of white
// space as one space.
std::string oneLine(std::string_view text);
// The export's file name for a title.
std::string slug(std::string_view title);
// The export's date: "7 March 2026, 09:05 UTC".
std::string exportDate(base::SysTime t);

}  // namespace qm::claude
