// Server: the RPC server every service talks to clients through. At start-up each
// service registers its methods (Handle, checked against the method table); while
// the host runs the server owns the live connections, routes each request to its
// handler and pushes events (Broadcast) to the connections that may see them.
//
//   server.Handle<"files.read">([&](const Ctx& ctx, Conn& c, const proto::ReadParams& p)
//                                   -> Result<proto::ReadResult> { ... });
//   server.Broadcast<"settings.changed">(settings);
//   api::Notifier<"templates.changed"> changed = server.Notify<"templates.changed">();
//
// Both typed forms check the name and the records against the method table at
// compile time; whether a method runs in order, or inline on the connection's
// event loop, comes from its row. The string forms (Handle(name, handler),
// Broadcast(name, data)) are for tests and for data that only passes through.
//
// Threads: registration happens before serving; Broadcast, Connected and Token may
// be called from any thread. The server's lock is held only to copy the connection
// set, read `present`, look a route up or count reserved bytes; nothing is encoded
// under it and no connection lock is taken while it is held. The server outlives
// its connections.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "host/api/conn.hpp"
#include "host/api/errors.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/json/record.hpp"
#include "proto/methods.hpp"
#include "proto/records.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class BlockingPool;
class Timers;

struct Options {
  std::string version;      // the host's build version, for the hello answer
  std::string machine;      // the machine's name, for the hello answer
  Logger* log = nullptr;    // none: lines are dropped
  std::string token;        // a token handed over from the previous run; empty: a new one
  // Told each time a connection is refused a method because of its role.
  std::function<void(std::string_view role, std::string_view method)> onForbidden;
  // Reports an exception that escaped a connection's task (the guard's panic
  // report); none: it is logged.
  std::function<void(std::string_view phrase, std::exception_ptr e)> onPanic;
  const base::Clock* clock = nullptr;  // none: the system clock
  BlockingPool* pool = nullptr;        // none: one of the server's own
};

// The data of one event, encoded once when it is made.
class EventData {
 public:
  // Any record; its OwnersOnly (when it has one) keeps the event from connections
  // that are not owners.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, EventData>)
  EventData(const T& v) : json_(json::Encode(v)), owners_(proto::IsOwnersOnly(v)) {}
  // Already-encoded JSON (empty: the event has no data).
  static EventData Raw(std::string json, bool ownersOnly = false) {
    EventData d;
    d.json_ = std::move(json);
    d.owners_ = ownersOnly;
    return d;
  }
  const std::string& json() const { return json_; }
  bool ownersOnly() const { return owners_; }

 private:
  EventData() = default;
  std::string json_;
  bool owners_ = false;
};

// What services are given to push events with.
using Broadcaster = std::function<void(std::string_view event, const EventData& data)>;

// A record encoded once, for a handler that answers the same record many times
// (from a snapshot): it returns this in place of the record. Copies share the text.
template <class R>
class Encoded {
 public:
  explicit Encoded(const R& r) : json_(std::make_shared<const std::string>(json::Encode(r))) {}
  const std::string& json() const { return *json_; }

 private:
  std::shared_ptr<const std::string> json_;
};

namespace detail {
template <class T>
struct Unencoded {
  using type = T;
};
template <class R>
struct Unencoded<Encoded<R>> {
  using type = R;
};
template <class Ret, class P>
struct FuncTypes {
  using Params = std::remove_cvref_t<P>;
  using Result = typename Unencoded<typename Ret::value_type>::type;
};
template <class F>
struct FuncSig : FuncSig<decltype(&F::operator())> {};
template <class C, class Ret, class Cx, class Cn, class P>
struct FuncSig<Ret (C::*)(Cx, Cn, P) const> : FuncTypes<Ret, P> {};
template <class C, class Ret, class Cx, class Cn, class P>
struct FuncSig<Ret (C::*)(Cx, Cn, P)> : FuncTypes<Ret, P> {};
template <class Ret, class Cx, class Cn, class P>
struct FuncSig<Ret (*)(Cx, Cn, P)> : FuncTypes<Ret, P> {};
template <class Ret, class Cx, class Cn, class P>
struct FuncSig<Ret(Cx, Cn, P)> : FuncTypes<Ret, P> {};

Error BadParams();

template <class P, class R, class F>
Handler MakeFunc(F fn) {
  return [fn = std::move(fn)](const Ctx& ctx, Conn& c, std::string_view raw) -> Result<std::string> {
    P p{};
    // "{}" fills no field of a record: the common empty params skip the parser.
    if (!raw.empty() && !(json::Record<P> && raw == "{}"))
      if (json::DecodeInto(raw, p)) return Fail(BadParams());
    if constexpr (std::is_same_v<std::remove_cvref_t<std::invoke_result_t<F&, const Ctx&, Conn&, const P&>>,
                                 Result<Encoded<R>>>) {
      Result<Encoded<R>> r = fn(ctx, c, p);
      if (!r) return Fail(r.error());
      return r->json();
    } else {
      Result<R> r = fn(ctx, c, p);
      if (!r) return Fail(r.error());
      return json::Encode(*r);
    }
  };
}

template <class P, class R, class F>
QuickHandler MakeQuick(F fn) {
  return [fn = std::move(fn)](const Ctx& ctx, Conn& c, std::string_view raw) -> std::optional<Result<std::string>> {
    P p{};
    if (!raw.empty() && !(json::Record<P> && raw == "{}"))
      if (json::DecodeInto(raw, p)) return std::nullopt;
    auto r = fn(ctx, c, p);
    if (!r) return std::nullopt;
    if (!*r) return Fail(r->error());
    if constexpr (requires { (*r)->json(); }) return (*r)->json();
    else return json::Encode(**r);
  };
}

}  // namespace detail

// A typed handler for records P and R: (const Ctx&, Conn&, const P&) -> Result<R>,
// or Result<Encoded<R>>.
template <class F, class P, class R>
concept TypedHandler = std::is_invocable_r_v<Result<R>, F&, const Ctx&, Conn&, const P&> ||
                       std::is_invocable_r_v<Result<Encoded<R>>, F&, const Ctx&, Conn&, const P&>;

template <proto::MethodName N, class F>
concept HandlerFor = proto::KnownMethod<N> &&
                     TypedHandler<F, typename proto::method<N>::Params, typename proto::method<N>::Result>;

// What a service is given to push one event with: its data record, checked
// against the event's row.
template <proto::EventName E>
  requires proto::KnownEvent<E>
using Notifier = std::function<void(const typename proto::event<E>::Data&)>;

// The adapter every service uses: a typed function (context, connection, params
// record P) -> Result<R> becomes a Handler. Present params are read leniently into
// P; params that do not decode answer "invalid", "bad params" without calling fn.
template <class F>
Handler Func(F fn) {
  using S = detail::FuncSig<F>;
  return detail::MakeFunc<typename S::Params, typename S::Result>(std::move(fn));
}

class Server {
 public:
  static std::unique_ptr<Server> New(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The connection token every client must present.
  const std::string& Token() const { return token_; }

  // Typed registration, the form services use: fn is checked against the
  // method's params and result records at compile time, and the method runs in
  // order when its row says so. At start-up only.
  template <proto::MethodName N, class F>
    requires HandlerFor<N, F>
  void Handle(F fn) {
    static_assert(N.view() != "hello" && N.view() != "events.want", "the connection answers this method itself");
    handle(N.view(), typed<N>(std::move(fn)), proto::method<N>::Ordered, proto::method<N>::Inline);
  }

  // Register a handler by name, at start-up only; ordered or inline as the
  // method's row says (HandleOrdered: always ordered, never inline). An unknown name (or "hello") stops the process
  // with "api: no such method to handle: NAME", a second registration with
  // "api: handled twice: NAME".
  void Handle(std::string_view method, Handler h);
  void HandleOrdered(std::string_view method, Handler h);

  // Adds a quick answer to a method already handled, neither ordered nor inline:
  // fn (const Ctx&, Conn&, const P&) -> std::optional<Result<R>> (or of
  // Result<Encoded<R>>) runs on the connection's event loop as each request is
  // read, and the method's handler runs only when it gives none (see
  // QuickHandler for what it may do). Params that do not decode go to the
  // handler. At start-up only.
  template <proto::MethodName N, class F>
    requires proto::KnownMethod<N>
  void HandleQuick(F fn) {
    using M = proto::method<N>;
    static_assert(!M::Ordered && !M::Inline, "an ordered or inline method has no quick answer");
    handleQuick(N.view(), detail::MakeQuick<typename M::Params, typename M::Result>(std::move(fn)));
  }
  void HandleQuick(std::string_view method, QuickHandler q) { handleQuick(method, std::move(q)); }

  // The presence signal: set while at least one connection is registered. A task
  // that waits on it wakes once a client is connected.
  Event Connected() const;

  // Pushes an event to every greeted connection that may see it (owners-only
  // data to owners only); each connection then applies its own wishes. The data is
  // encoded once, however many connections receive it.
  void Broadcast(std::string_view event, const EventData& data);
  Broadcaster BroadcastFunc() {
    return [this](std::string_view e, const EventData& d) { Broadcast(e, d); };
  }
  // The typed forms: the data must be the event's record.
  template <proto::EventName E>
    requires proto::KnownEvent<E>
  void Broadcast(const typename proto::event<E>::Data& data) {
    Broadcast(E.view(), EventData(data));
  }
  template <proto::EventName E>
    requires proto::KnownEvent<E>
  Notifier<E> Notify() {
    return [this](const typename proto::event<E>::Data& d) { Broadcast(E.view(), EventData(d)); };
  }

  const Options& options() const { return opts_; }
  Logger& log() const { return *log_; }
  const base::Clock& clock() const { return *clock_; }
  BlockingPool& pool() const { return *pool_; }
  Timers& timers() const { return *timers_; }

 private:
  friend class Conn;
  friend struct ConnTasks;
  struct Private {};

 public:
  explicit Server(Private, Options o);

 private:
  template <proto::MethodName N, class F>
  static Handler typed(F fn) {
    using M = proto::method<N>;
    return detail::MakeFunc<typename M::Params, typename M::Result>(std::move(fn));
  }
  void handle(std::string_view method, Handler h, bool ordered, bool inl);
  void handleQuick(std::string_view method, QuickHandler q);

  struct Route {
    Handler h;
    bool ordered = false;
    bool inl = false;  // answered on the connection's event loop (ordered: when no earlier one waits)
    QuickHandler quick;
  };

  Options opts_;
  std::string token_;
  Logger* log_;
  const base::Clock* clock_;
  std::unique_ptr<Timers> timers_;

  mutable base::Mutex mu_;  // guards routes_, conns_, present_, held_, heldWatch_
  std::unordered_map<std::string, Route> routes_ QM_GUARDED_BY(mu_);
  std::unordered_set<std::shared_ptr<Conn>> conns_ QM_GUARDED_BY(mu_);
  Event present_ QM_GUARDED_BY(mu_);
  int64_t held_ QM_GUARDED_BY(mu_) = 0;
  int64_t heldWatch_ QM_GUARDED_BY(mu_) = 0;

  // Recent answers of all connections, keyed by role, answer key and digest.
  sentAnswers earlier_{EarlierLimit};

  // Last, so that it goes first: its jobs finish while the rest is still here.
  std::unique_ptr<BlockingPool> ownPool_;
  BlockingPool* pool_;
};

}  // namespace qm::api
