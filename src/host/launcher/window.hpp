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

// Whether a try to fetch the window program is due: never with QUILLMERE_UPDATE
// "off" (any letter case); due when "last-try" is missing, unreadable as a time,
// 24 h or more old, or more than 24 h ahead; not due when it cannot be read.
bool windowDue(const std::string& folder, const base::Clock& clock = base::SystemClock());

// Starts "fetch-app" detached when this build is a release and a try is due;
// reports nothing, and a failure to start is ignored.
void startFetchingApp(const std::string& dataDir, const std::string& self);

// The "fetch-app" command: places the window program beside this one when it is
// missing and a try is due. Prints nothing; 0 when done (or nothing to do), 1
// on failure, which is recorded in "last-try".
int fetchApp(const Ctx& ctx);

}  // namespace qm::launcher
