// The RPC method table: every method the host knows, the least role that may call
// it, and the records its params and result are. The table is constant, generated
// from methods.tbl at build time; nothing adds to it at run time. A name that is not
// a row is an unknown method, whatever handlers exist. Everything here is constexpr
// data, safe to read from any thread.
//
// Rows, at run time:
//
//   for (const proto::Method& m : proto::Methods) ...     // Name, Need, Params, Result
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
//   M::Params    // the params record; json::RawJSON while the record is not yet
//   M::Result    // written in C++ (see "records" in methods.tbl)
//
// The same by enumerator: proto::MethodTraits<proto::MethodID::files_read>.
// proto::KnownMethod<"x"> tells whether "x" is a row. A registration that takes
// the method as a template argument checks the handler against its records:
//
//   template <proto::MethodName N, class F>
//   void Server::Handle(F fn) {
//     using M = proto::method<N>;
//     static_assert(std::is_invocable_r_v<Result<typename M::Result>, F&, Ctx, Conn&,
//                                         const typename M::Params&>);
//     ...
//   }
//   server.Handle<"files.read">(readFile);
//
// The records are only declared here; code that decodes or encodes one includes
// the header that defines it (proto/records.hpp for the shared ones).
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

}  // namespace qm::proto

#include "proto/methods_gen.hpp"

namespace qm::proto {

// The index of a name's row, exactly as written (a difference of letter case is
// another name), or MethodCount.
constexpr std::size_t FindMethodIndex(std::string_view name) {
  std::size_t lo = 0, hi = MethodCount;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (Methods[detail::MethodsByName[mid]].Name < name) lo = mid + 1;
    else hi = mid;
  }
  if (lo < MethodCount && Methods[detail::MethodsByName[lo]].Name == name) return detail::MethodsByName[lo];
  return MethodCount;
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
};

template <MethodName N>
concept KnownMethod = FindMethodIndex(N.view()) < MethodCount;

template <MethodName N>
  requires KnownMethod<N>
using method = MethodTraits<static_cast<MethodID>(FindMethodIndex(N.view()))>;

}  // namespace qm::proto
