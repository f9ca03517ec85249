// The RPC method table: every method the host knows, the least role that may call
// it, the records its params and result are and whether its requests run in
// order; and every event the host pushes, with the record its data is. The table
// is constant, generated from methods.tbl at build time; nothing adds to it at run
// time. A name that is not a row is an unknown method, whatever handlers exist.
// Everything here is constexpr data, safe to read from any thread.
//
// Rows, at run time:
//
//   for (const proto::Method& m : proto::Methods) ...  // Name, Need, Params, Result, Ordered, Inline
//   const proto::Method* m = proto::FindMethod("files.read");   // exact; null if unknown
//   wire::Allows(conn.Role(), m->Need);
//
// Params and Result of a row are the record names as text. Their C++ types come
// from the typed view, checked at compile time:
//
//   using M = proto::method<"files.read">;   // an unknown name does not compile
//   M::ID        // proto::MethodID::files_read (the name with '.' as '_')
//   M::Name      // "files.read"
//   M::Need      // wire::Watch
//   M::Ordered   // false: only the rows marked "ordered" run one after another
//   M::Inline    // false: only the rows marked "inline" (or "ordered,inline") run on the event loop
//   M::Params    // the params record; json::RawJSON while the record is not yet
//   M::Result    // written in C++ (see "records" in methods.tbl)
//
// Events the same way: proto::event<"settings.changed">::Data is the record its
// data is; proto::FindEvent("x") the row or null. A registration or a broadcast
// that takes the name as a template argument is checked against its row:
//
//   server.Handle<"files.read">(readFile);             // api::Server
//   server.Broadcast<"settings.changed">(settings);
//
// The records are only declared here; code that decodes or encodes one includes
// the header that defines it (its records line in methods.tbl names it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/wire.hpp"

namespace qm::proto {

// One row of the table.
struct Method {
  std::string_view Name;    // as the client sends it in "method"
  std::string_view Need;    // wire::Watch or wire::Owner
  std::string_view Params;  // name of the params record
  std::string_view Result;  // name of the result record
  bool Ordered = false;     // one connection's requests reach the handler one at a time, in order
  bool Inline = false;      // answered on the connection's event loop (memory-only handlers); with
                            // Ordered: when none of the connection's ordered requests waits
};

// One event the host pushes.
struct Event {
  std::string_view Name;  // as the client receives it in "event"
  std::string_view Data;  // name of the data record
};

// A method name as a template argument: proto::method<"files.read">.
template <std::size_t N>
struct MethodName {
  char text[N]{};
  constexpr MethodName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// An event name as a template argument: proto::event<"settings.changed">.
template <std::size_t N>
struct EventName {
  char text[N]{};
  constexpr EventName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
// The index of a name in rows (through the index sorted by name), or N.
template <class T, std::size_t N>
constexpr std::size_t FindIndex(const std::array<T, N>& rows, const std::array<std::uint16_t, N>& byName,
                                std::string_view name) {
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (rows[byName[mid]].Name < name) lo = mid + 1;
    else hi = mid;
  }
  if (lo < N && rows[byName[lo]].Name == name) return byName[lo];
  return N;
}
}  // namespace detail

}  // namespace qm::proto

#include "proto/methods_gen.hpp"

namespace qm::proto {

// The index of a name's row, exactly as written (a difference of letter case is
// another name), or MethodCount.
constexpr std::size_t FindMethodIndex(std::string_view name) {
  return detail::FindIndex(Methods, detail::MethodsByName, name);
}

// The row of a name, or null.
constexpr const Method* FindMethod(std::string_view name) {
  std::size_t i = FindMethodIndex(name);
  return i < MethodCount ? &Methods[i] : nullptr;
}

constexpr const Method& MethodOf(MethodID id) { return Methods[static_cast<std::size_t>(id)]; }

template <MethodID I>
struct MethodTraits : MethodTypes<I> {
  static constexpr MethodID ID = I;
  static constexpr std::string_view Name = Methods[static_cast<std::size_t>(I)].Name;
  static constexpr std::string_view Need = Methods[static_cast<std::size_t>(I)].Need;
  static constexpr bool Ordered = Methods[static_cast<std::size_t>(I)].Ordered;
  static constexpr bool Inline = Methods[static_cast<std::size_t>(I)].Inline;
};

template <MethodName N>
concept KnownMethod = FindMethodIndex(N.view()) < MethodCount;

template <MethodName N>
  requires KnownMethod<N>
using method = MethodTraits<static_cast<MethodID>(FindMethodIndex(N.view()))>;

// Events: the index of a name's row (exact), or EventCount; the row, or null.
constexpr std::size_t FindEventIndex(std::string_view name) {
  return detail::FindIndex(Events, detail::EventsByName, name);
}
constexpr const Event* FindEvent(std::string_view name) {
  std::size_t i = FindEventIndex(name);
  return i < EventCount ? &Events[i] : nullptr;
}

template <EventID I>
struct EventTraits : EventTypes<I> {
  static constexpr EventID ID = I;
  static constexpr std::string_view Name = Events[static_cast<std::size_t>(I)].Name;
};

template <EventName N>
concept KnownEvent = FindEventIndex(N.view()) < EventCount;

template <EventName N>
  requires KnownEvent<N>
using event = EventTraits<static_cast<EventID>(FindEventIndex(N.view()))>;

}  // namespace qm::proto
