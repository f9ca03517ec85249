// Every file name of a checkout, and the finder that streams the names whose
// letters hold the typed letters in order ("fb" finds "src/foo_bar.c"), with
// the two methods that serve them, "files.names" and "files.find".
//
// Both list through listFiles (list.hpp), leave out what leads into the host's
// state folder and what the caller's skip tests claim (for a watch-only
// connection: git's folders and the scratch folder). The name list is capped at
// 50,000 paths and 900 KiB and gives paths as listed; the finder has no cap,
// matches without case on the NFC form and writes that form, the tracked files
// of a work tree before its untracked ones, both from the listing cache.
//
// Threads: Names runs on a request worker and Find on its stream's task, any
// number at a time; they share only the listing cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/list.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/search_records.hpp"

namespace qm::api {
class Conn;
}  // namespace qm::api

namespace qm::files {

class Projects;

// Held on the connection while a name list or a find runs.
inline constexpr int64_t ListReserve = 16777216;
// Tasks that look for paths into the state folder at once for a name list.
inline constexpr size_t ShieldTasks = 4;
inline constexpr std::string_view ShieldPhrase = "keeping a name list out of the state folder";

// Tests on a path relative to the checkout; a path any of them claims is left out.
using SkipTest = std::function<bool(const std::string& rel)>;
using SkipTests = std::vector<SkipTest>;
SkipTests skipTests(const WatchSkips& w);

// The checkout's files in list order, at most 50,000 and 921,600 counted bytes
// (truncated when either stopped it). A folder the state-folder shield
// protects is "forbidden"; listing errors come as fsError gives them.
Result<Listed> Names(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const SkipTests& skips);

// Where Find writes: one JSON string and a line feed per path, in blocks.
using Writer = std::function<Status(std::string_view bytes)>;

// Writes every path of the folder that holds the query's characters in order,
// without regard to case, each in NFC. Ends with the cancellation, a write's
// error or a listing's.
Status Find(const Ctx& ctx, const Work& work, const std::string& folder, std::string_view query, const Writer& write,
            const SkipTests& skips);

// Whether the characters of query appear in name in the same order (bytes
// that are not UTF-8 count as U+FFFD). The empty query matches every name.
bool inOrder(std::string_view query, std::string_view name);

// The handlers of "files.names" and "files.find".
Result<proto::NamesResult> namesMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                       const proto::CheckoutParams& p);
Result<proto::StreamResult> findMethod(const Projects& projects, const Work& work, const Ctx& ctx, api::Conn& c,
                                       const proto::FindParams& p);

}  // namespace qm::files
