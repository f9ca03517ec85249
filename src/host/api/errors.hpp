// Coded errors: the only way services tell a client what failed. A code names the
// kind of failure, the message is the sentence for the user. Inside the host a
// coded error is a base::Error whose chain holds a CodedError; it reads as
// "code: message".
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/gofmt.hpp"

namespace qm::api {

// An error code. A type of its own, so that a call of Errorf can never be taken
// for base::Errorf (whose first argument is the format).
struct Code {
  std::string_view text;
  constexpr explicit Code(std::string_view t) : text(t) {}
  friend constexpr bool operator==(Code a, Code b) { return a.text == b.text; }
  friend bool operator==(Code a, std::string_view b) { return a.text == b; }
};

// The ten codes the host sends.
inline constexpr Code CodeInvalid{"invalid"};
inline constexpr Code CodeNotFound{"not_found"};
inline constexpr Code CodeConflict{"conflict"};
inline constexpr Code CodeTooLarge{"too_large"};
inline constexpr Code CodeForbidden{"forbidden"};
inline constexpr Code CodeUnavailable{"unavailable"};
inline constexpr Code CodeInternal{"internal"};
inline constexpr Code CodeGit{"git"};
inline constexpr Code CodeClaude{"claude"};
inline constexpr Code CodeLowMemory{"low_memory"};

// The two reasons that refine a code.
inline constexpr std::string_view ReasonWatchOnly = "watch_only";
inline constexpr std::string_view ReasonNotRepo = "not_repo";

namespace detail {
// Error arguments become their plain sentences before the format is filled.
Error MakeCoded(Code code, std::string_view fmt, std::initializer_list<base::Arg> args);
template <class T>
decltype(auto) PlainArg(const T& a);
}  // namespace detail

// A coded error with the filled format as its message and no detail or reason.
// Each argument that is an error prints as Plain(err).
template <class... A>
Error Errorf(Code code, std::string_view fmt, const A&... a);

// "forbidden" with the reason "watch_only".
Error WatchOnly(std::string_view message);

// "forbidden" "this can only be done on the machine itself" with the reason
// "at_machine": the one refusal of every method kept to the machine itself.
Error AtMachine();

// A coded error with every field given.
Error CodedErr(Code code, std::string_view message, std::string_view detail = {},
               std::string_view reason = {});

// The coded error in the chain, or null.
const base::CodedError* AsCoded(const Error& e);

// The system error for a full disk (or an exceeded quota) is in the chain.
bool DiskFull(const Error& e);
// The system error for a read-only file system is in the chain.
bool ReadOnly(const Error& e);

// ---- implementation ----
std::string Plain(const Error& e);

namespace detail {
template <class T>
decltype(auto) PlainArg(const T& a) {
  if constexpr (std::is_same_v<T, Error>) return Plain(a);
  else return (a);
}
}  // namespace detail

template <class... A>
Error Errorf(Code code, std::string_view fmt, const A&... a) {
  // Each error argument is held as its sentence for the length of the call.
  auto hold = std::tuple<decltype(detail::PlainArg(a))...>(detail::PlainArg(a)...);
  return std::apply(
      [&](const auto&... v) { return detail::MakeCoded(code, fmt, {base::Arg(v)...}); }, hold);
}

}  // namespace qm::api
