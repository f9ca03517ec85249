// The question the keeper asks before it ends a hung host: a dialog titled
// "Restart Quillmere?" with "Cancel" (the default, also for Escape and the
// window's close) and "Restart".
//
// Threads: confirm blocks its caller until the user answers or the wait is
// over, so it is never called on the desktop loop itself (it then answers no at
// once); the dialog lives on the loop.
#pragma once

#include <chrono>
#include <string>

#include "cmd/quillmere-app/uiloop.hpp"
#include "lib/base/gofmt.hpp"

namespace qm::app {

inline constexpr char ConfirmTitle[] = "Restart Quillmere?";
// How long the question waits for an answer; none counts as no.
inline constexpr auto ConfirmWait = std::chrono::minutes(10);

// Asks with message; true only for "Restart". A dialog still open when the wait
// is over is closed.
bool confirm(uiLoop& loop, const std::string& message, base::Duration wait = ConfirmWait);

}  // namespace qm::app
