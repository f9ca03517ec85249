// Logger: where a component writes its lines. The host log (hostlog) is the real
// sink; Discard() drops everything. Lines carry the component's word first
// ("api: ...") and pass the redactor in the sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/gofmt.hpp"

namespace qm::base {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) = 0;
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) {
    Print(Format(fmt, {Arg(a)...}));
  }
};

// A logger that drops every line.
Logger& Discard();

// A logger that hands each line to a function (tests collect lines this way).
class FuncLogger : public Logger {
 public:
  explicit FuncLogger(std::function<void(std::string_view)> f) : f_(std::move(f)) {}
  void Print(std::string_view line) override { f_(line); }

 private:
  std::function<void(std::string_view)> f_;
};

}  // namespace qm::base

namespace qm {
using base::Logger;
}
