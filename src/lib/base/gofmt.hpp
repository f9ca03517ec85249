// Formatting with Go's verbs, because the system's sentences and logs are written
// in that notation: %s %d %q %v %w %x %X %t %c %f %g %e %%, with the flags - + 0 and
// space, a width and a precision. %q is Go's strconv.Quote; %w inserts the text of
// an error and, in Errorf, keeps it testable with Is/As.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/base/error.hpp"

namespace qm::base {

using Duration = std::chrono::nanoseconds;

// Go's time.Duration.String: "20s", "5m0s", "1h30m0s", "1.5s", "250ms", "0s".
std::string DurationString(Duration d);

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// One argument of a format.
class Arg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Char };

  Arg(const char* s) : k_(Kind::Str), s_(s ? s : "") {}
  Arg(std::string_view s) : k_(Kind::Str), s_(s) {}
  Arg(const std::string& s) : k_(Kind::Str), s_(s) {}
  Arg(bool b) : k_(Kind::Bool), u_(b) {}
  Arg(char c) : k_(Kind::Char), u_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : k_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : k_(Kind::Uint), u_(v) {}
  template <std::floating_point T>
  Arg(T v) : k_(Kind::Float), f_(double(v)) {}
  Arg(const Error& e) : k_(Kind::Err), e_(&e) {}
  template <class R, class P>
  Arg(std::chrono::duration<R, P> d)
      : k_(Kind::Str), own_(DurationString(std::chrono::duration_cast<Duration>(d))), s_(own_) {}
  // Anything with a String() member prints through it.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Arg(const T& t) : k_(Kind::Str), own_(t.String()), s_(own_) {}
  Arg(const Arg& o) : k_(o.k_), own_(o.own_), s_(o.own_.empty() ? o.s_ : std::string_view(own_)), i_(o.i_), u_(o.u_), f_(o.f_), e_(o.e_) {}
  Arg& operator=(const Arg&) = delete;

  Kind kind() const { return k_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return *e_; }

 private:
  Kind k_;
  std::string own_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* e_ = nullptr;
};

// Fills the format; the errors given to %w are appended to *wrapped when not null.
std::string Format(std::string_view fmt, std::initializer_list<Arg> args, std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  return Format(fmt, {Arg(a)...});
}

// fmt.Errorf: an error whose text is the filled format and whose causes are the
// %w arguments.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  std::vector<Error> w;
  std::string text = Format(fmt, {Arg(a)...}, &w);
  if (w.empty()) return New(std::move(text));
  return Wrap(std::move(text), std::move(w));
}

}  // namespace qm::base
