// Methods of a checkout: every call resolves the checkout its params address
// through Checkouts, then applies what a connection that may only watch is
// metered for (a byte budget held for the whole call, and no path inside
// ".git"), then runs the body on the folder. A refused address ends the call:
// nothing is reserved and the body does not run. The budget is released after
// the body has returned, whichever way it ended.
//
// Threads: the registration keeps no state between calls; bodies run on the
// request workers side by side. The checkouts must outlive the server's
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/api/conn.hpp"
#include "host/api/server.hpp"
#include "host/files/checkouts.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "proto/records.hpp"

namespace qm::files {

// What a connection that only watches is metered for, by the params type: the
// budget and the paths tested against ".git". This one meters nothing; a
// family of methods brings its own rule (the version-control reads).
template <class P>
struct unmetered {
  static constexpr int64_t budget = 0;
  static std::vector<std::string> paths(const P&) { return {}; }
};

using Release = std::function<void()>;
// The budget and the ".git" test of one path list; a release that does nothing
// when there is no budget. A refused path releases the budget before answering.
Result<Release> watchPaths(api::Conn& c, const std::string& folder, int64_t budget,
                           const std::vector<std::string>& paths);
// Rule's metering of p; nothing for an owner.
template <template <class> class Rule, class P>
Result<Release> watchRead(api::Conn& c, const std::string& folder, const P& p) {
  if (c.Role() == wire::Owner) return Release([] {});
  return watchPaths(c, folder, Rule<P>::budget, Rule<P>::paths(p));
}

// Where a call runs: the checkout its params address and that checkout's folder.
struct Place {
  proto::CheckoutParams at;
  std::string folder;
};

template <class P>
using Target = std::function<proto::CheckoutParams(const P&)>;
template <class P, class R>
using InCheckout = std::function<Result<R>(const Ctx&, api::Conn&, const Place&, const P&)>;

// Registers the method N over the checkout tgt(params) names, metered by Rule.
template <proto::MethodName N, template <class> class Rule = unmetered>
void HandleCheckout(api::Server& srv, const Checkouts& checkouts,
                    Target<typename proto::method<N>::Params> tgt,
                    InCheckout<typename proto::method<N>::Params, typename proto::method<N>::Result> body) {
  using P = typename proto::method<N>::Params;
  using R = typename proto::method<N>::Result;
  srv.Handle<N>([co = &checkouts, tgt = std::move(tgt), body = std::move(body)](const Ctx& ctx, api::Conn& c,
                                                                                  const P& p) -> Result<R> {
    Place in{tgt(p), {}};
    auto folder = co->Folder(in.at);
    if (!folder) return Fail(folder.error());
    in.folder = std::move(*folder);
    auto release = watchRead<Rule>(c, in.folder, p);
    if (!release) return Fail(release.error());
    base::Defer done(std::move(*release));
    return body(ctx, c, in, p);
  });
}

// The same over the params' own Target().
template <proto::MethodName N, template <class> class Rule = unmetered>
void HandleCheckout(api::Server& srv, const Checkouts& checkouts,
                    InCheckout<typename proto::method<N>::Params, typename proto::method<N>::Result> body) {
  using P = typename proto::method<N>::Params;
  HandleCheckout<N, Rule>(srv, checkouts, [](const P& p) { return p.Target(); }, std::move(body));
}

}  // namespace qm::files
