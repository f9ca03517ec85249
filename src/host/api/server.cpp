/*
 * Registers RPC methods and pushes events to the live connections. Start-up fills the route map by
 * name: a handler goes in first, a quick answer may then be attached to it, and a mistake in
 * either step aborts the process. Broadcast turns an event into one encoded frame and passes that
 * same frame to each connection that is greeted and may see it. The lock covers only the map, the
 * set and the presence signal, so connections are called without it.
 */
#include "host/api/server.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "host/api/pool.hpp"
#include "host/api/timers.hpp"
#include "lib/json/writer.hpp"
#include "proto/frame.hpp"
#include "lib/id/id.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

namespace {

[[noreturn]] void fatal(Logger& log, const std::string& msg) {
  log.Print(msg);
  std::fputs((msg + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Error detail::BadParams() { return Errorf(CodeInvalid, "bad params"); }

// Members initialise in the order the class declares them, so opts_ is ready for the rest, clock_
// for timers_, and ownPool_ for pool_. ownPool_ stays null when a pool was passed in.
Server::Server(Private, Options o)
    : opts_(std::move(o)),
      token_(opts_.token.empty() ? id::New(32) : opts_.token),
      log_(opts_.log ? opts_.log : &base::Discard()),
      clock_(opts_.clock ? opts_.clock : &base::SystemClock()),
      timers_(std::make_unique<Timers>(*clock_)),
      ownPool_(opts_.pool ? nullptr : std::make_unique<BlockingPool>()),
      pool_(opts_.pool ? opts_.pool : ownPool_.get()) {}

std::unique_ptr<Server> Server::New(Options o) { return std::make_unique<Server>(Private{}, std::move(o)); }

Server::~Server() = default;

void Server::handle(std::string_view method, Handler h, bool ordered, bool inl) {
  std::string name(method);
  if (!proto::FindMethod(name) || name == "hello") fatal(*log_, "api: no such method to handle: " + name);
  bool twice;
  {
    base::Lock l(mu_);
    twice = !routes_.emplace(name, Route{std::move(h), ordered, inl, {}}).second;
  }
  if (twice) fatal(*log_, "api: handled twice: " + name);
}

void Server::handleQuick(std::string_view method, QuickHandler q) {
  std::string name(method);
  bool ok;
  {
    base::Lock l(mu_);
    auto it = routes_.find(name);
    // False for a name without a route, and for a second quick answer too.
    ok = it != routes_.end() && !it->second.ordered && !it->second.inl && !it->second.quick;
    if (ok) it->second.quick = std::move(q);
  }
  if (!ok) fatal(*log_, "api: no plain handler to add a quick answer to: " + name);
}

void Server::Handle(std::string_view method, Handler h) {
  // m is null for an unknown name; handle() then looks the name up again and aborts.
  const proto::Method* m = proto::FindMethod(method);
  handle(method, std::move(h), m && m->Ordered, m && m->Inline);
}
void Server::HandleOrdered(std::string_view method, Handler h) { handle(method, std::move(h), true, false); }

Event Server::Connected() const {
  base::Lock l(mu_);
  return present_;
}

void Server::Broadcast(std::string_view event, const EventData& data) {
  std::string note = "{\"event\":";
  json::AppendString(note, event);
  if (!data.json().empty()) {
    note += ",\"data\":";
    note += data.json();
  }
  note += '}';
  auto f = proto::Encode(proto::Frame{proto::TypeControl, 0, proto::Bytes(note)});
  if (!f) {
    log_->Printf("api: event %s: %v", event, f.error());
    return;
  }
  auto msg = std::make_shared<const std::string>(std::move(*f));
  std::vector<std::shared_ptr<Conn>> list;
  {
    base::Lock l(mu_);
    // The copied shared_ptrs keep these connections alive once the lock is released.
    list.assign(conns_.begin(), conns_.end());
  }
  for (const auto& c : list) {
    if (!c->greeted()) continue;
    if (data.ownersOnly() && c->Role() != wire::Owner) continue;
    c->event(event, msg);
  }
}

}  // namespace qm::api
