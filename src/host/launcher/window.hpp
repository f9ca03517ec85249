// The desktop window program's background fetch: whether this build is a
// release (only releases fetch), whether a try is due (at most one a day, told
// by the file "last-try" of the folder "app-window" in the data folder), and the
// "fetch-app" command that the launcher starts detached.
//
// Threads: no shared state; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"

namespace qm::launcher {

// The folder of the window fetch inside the data folder.
std::string windowFolder(const std::string& dataDir);

// Starts "fetch-app" detached when this build is a release and a try is due;
// reports nothing, and a failure to start is ignored.
void startFetchingApp(const std::string& dataDir, const std::string& self);

// The "fetch-app" command: fetches the window program of this version when it is
// missing beside this one and a try is due (at most 15 minutes). Prints nothing;
// 0 when done (or nothing to do), 1 on failure, which "last-try" records.
int fetchApp(const Ctx& ctx);

}  // namespace qm::launcher
