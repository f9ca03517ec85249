// The window program's own small files in the data folder, each with its
// default: "app-window.json" (the window's place), "app-notifications.json"
// (the page's notification choices) and "app-told-still-running.json"
// (whether the still-running notice was shown). Written as state files; a
// missing, damaged (moved aside) or unreadable one reads as its default.
//
// Threads: no state beyond the path; load and save may run on any thread.
#pragma once

#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "lib/base/error.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::app {

inline constexpr char WindowFile[] = "app-window.json";
inline constexpr char NotificationsFile[] = "app-notifications.json";
inline constexpr char ToldFile[] = "app-told-still-running.json";

template <class T>
struct keptFile {
  std::string path;  // empty when the data folder is unknown
  T def{};

  // What the file holds, its missing keys taken from the default.
  T load() const {
    if (path.empty()) return def;
    T v = def;
    auto r = statefile::Recover(path, v);
    if (!r || !r->found) return def;
    return v;
  }
  // Nothing without a path.
  Status save(const T& v) const {
    if (path.empty()) return {};
    return statefile::Save(path, v);
  }
};

// The file of that name in the data folder; none when the folder is unknown.
std::string keptPath(const std::string& dir, const char* name);

keptFile<attention::Prefs> newPrefsFile(const std::string& dir);

}  // namespace qm::app
