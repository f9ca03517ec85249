/*
 * Keeps a per-thread flag that stays false until the thread marks itself.
 */
#include "host/api/plane.hpp"

namespace qm::api {

namespace {
thread_local bool networkThread = false;
}

void MarkNetworkThread() { networkThread = true; }
bool OnNetworkThread() { return networkThread; }

}  // namespace qm::api
