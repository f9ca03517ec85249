// The process context: it ends on the first interrupt, terminate or hang-up
// signal. The signals stay caught from CatchSignals on, so a second Ctrl+C
// neither kills the process nor hurries its shutdown. A handler, not a blocked
// mask, so that children started later inherit default signals.
//
// Turning a caught signal into the context's end takes a thread, and a thread
// costs a short command more than the rest of its start: it is started by the
// first WatchSignals, which commands that wait on anything long call. Until
// then a signal is only recorded (SignalCaught).
//
// Threads: the watcher belongs to the process; StopWatchingSignals joins it.
#pragma once

#include "lib/base/ctx.hpp"

namespace qm::base {

// Installs the handlers and returns the process context. Called once, from
// main, before any other thread starts; fails only when no pipe can be made.
Result<Ctx> CatchSignals();

// From here on a signal ends the process context; one already caught ends it
// before this returns. Nothing without CatchSignals. Safe from any thread.
void WatchSignals();

// Whether a signal has been caught since CatchSignals.
bool SignalCaught();

// Ends and joins the watcher, if it started. Called by main at the end.
void StopWatchingSignals();

}  // namespace qm::base
