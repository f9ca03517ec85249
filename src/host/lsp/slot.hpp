// A server slot and its process, as the manager's own files see them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/lsp/manager.hpp"

namespace qm::lsp {

using SteadyClock = std::chrono::steady_clock;

struct Manager::Proc {
  std::shared_ptr<RPC> rpc;
  proctree::Tree tree;
  Event reaped;
  SteadyClock::time_point started;
  void kill() const { tree.Kill(); }
};

// One open document: its whole text, its version (1 when stored, one more at
// each change) and the connections that have it open.
struct Doc {
  int64_t version = 0;
  std::string text;
  std::set<const void*> owners;
};

struct Manager::Slot {
  Key key;
  proto::CheckoutParams params;
  std::string dir;
  const Language* lang = nullptr;
  std::string state{st::Stopped}, message;
  std::shared_ptr<Proc> run;
  std::optional<Event> ready;
  uint64_t gen = 0;
  int crashes = 0;
  SteadyClock::time_point used;
  int busy = 0;
  int lost = 0;
  std::map<std::string, Doc> docs;
  std::map<std::string, std::vector<RawDiagnostic>> diags;
  Capabilities offers;
  std::vector<WorkspaceFolder> folders;
  // The watched files: one scan or change list at a time, before the manager's lock.
  base::Mutex scanMu;
  std::optional<Seen> seen;  // none before the first scan
  std::optional<Listing> listed;
  std::optional<SteadyClock::time_point> scanned;
  std::chrono::nanoseconds quiet{0};
  // The raw items of the latest completion list that may be resolved, in the
  // client's numbering, and how many lists were made.
  struct {
    std::vector<std::string> items;
    int64_t list = 0;
  } completions;
};

}  // namespace qm::lsp
