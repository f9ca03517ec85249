// Images uploaded for Claude Code sessions: each in a folder of its own inside
// the working folder's ".quillmere/attachments", kept out of git by that
// folder's own ".gitignore", so that Claude Code can read it by path. Uploads
// are checked against their names, copied into a session's new worktree when
// its prompt names them, and swept once old.
//
// Every step inside a working folder stays inside it: folders are opened one by
// one without following links, files are always created as new.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::attach {

inline constexpr int64_t MaxImage = 10485760;  // bytes of one image
inline constexpr auto Old = std::chrono::hours(24 * 30);

// The attachments folder of a working folder.
std::string Dir(const std::string& root);
// "too_large" for a size of 0 or less or over 10 MiB; "invalid" for a name that
// is not a PNG, JPEG, GIF or WebP image.
Status Check(std::string_view name, int64_t size);
// Check, then the absolute path of a new upload of that name. Writes nothing.
Result<std::string> Path(const std::string& root, std::string_view name, int64_t size);
// Stores the upload's bytes at its path (one of Path's).
Status Save(const std::string& root, const std::string& path, std::string_view bytes);
// Whether the path is an existing upload of the working folder.
bool Is(const std::string& root, const std::string& path);

// Copies the uploads of the source folders that the prompt and the image paths
// name into the destination, and names the copies instead.
struct Carried {
  std::string prompt;
  std::vector<std::string> images;
};
Result<Carried> Carry(const std::vector<std::string>& sources, const std::string& dest, const std::string& prompt,
                      const std::vector<std::string>& images);

// The git-tracked files under a path of a folder, relative to the folder.
using TrackedFunc =
    std::function<Result<std::vector<std::string>>(const Ctx&, const std::string& folder, const std::string& path)>;
// Removes the working folder's upload folders that two sweeps at least 12 hours
// apart found unchanged for 30 days, unless git tracks a file in them; seen is
// the record of first sightings.
Status Sweep(const Ctx& ctx, const std::string& root, base::SysTime now, const TrackedFunc& tracked,
             const std::string& seen);
// The same for a folder that is itself an attachments folder, with no git
// check; the folder goes too once empty.
Status SweepFolder(const std::string& folder, base::SysTime now, const std::string& seen);

// The image type the bytes begin with, as MIME sniffing names it;
// "application/octet-stream" for anything else.
std::string Sniff(std::string_view bytes);

}  // namespace qm::attach
