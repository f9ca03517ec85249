// Which plane the calling thread is on. Each thread that runs an event loop marks
// itself once; work meant for the blocking pool can then be checked never to land
// on one.
#pragma once

namespace qm::api {

// Marks the calling thread, for its whole life, as one that runs an event loop.
void MarkNetworkThread();
// True on a thread that MarkNetworkThread marked.
bool OnNetworkThread();

}  // namespace qm::api
