// Finding, starting and keeping the one host of this user, for the launcher, the
// desktop window program and the doctor: the probe of the host recorded in
// "host.json" (the client side of the host proof), starting the host detached,
// the quit marker, and opening a page in the user's browser.
//
// Nothing here keeps state between calls; every function may run on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::desk {

enum class Outcome {
  Answering,       // the recorded host proved that it knows the token
  Nothing,         // no usable "host.json", or nothing answered in time
  AnotherProgram,  // something answered at the address, without a valid proof
};

struct ProbeResult {
  std::string page;  // "http://<addr>/#token=<token>" when answering
  Outcome outcome = Outcome::Nothing;
};

// Asks the host recorded in dir's "host.json" for a proof of a fresh challenge:
// 2 s in all, redirects not followed. Only a loopback IP literal is probed.
ProbeResult Probe(const std::string& dir);

// The page address of a host that answers, starting one with start when none does
// and probing every 10 ms until the context ends.
Result<std::string> Open(const Ctx& ctx, const std::string& dir, const std::function<Status()>& start);

// Starts the program detached: a session of its own, the null device for its
// standard streams, no descriptor but those inherited, the caller's environment
// and folder. Does not wait; the process is reaped in the background
// (proctree::Reap).
Status Start(const std::string& program, const std::vector<std::string>& args);

// The file "quillmere" in the folder of the given program.
std::string HostProgram(std::string_view program);

// The running program's path (/proc/self/exe), read on the first call and kept.
Result<std::string> Executable();

// The quit marker "quit" of the data folder: written when the host was told to
// stop, so that the window program does not start it again by itself.
Status MarkQuit(const std::string& dir);
// Removes the marker; one that is not there is no error.
Status ClearQuit(const std::string& dir);

}  // namespace qm::desk
