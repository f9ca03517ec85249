// Hides secrets in text before it is written anywhere: private keys, passwords
// in addresses, service tokens, cloud key ids, web tokens, values of keys that
// name secrets, bearer credentials and page-address tokens, pairing codes and links, join
// codes, route tokens and relay credentials, long
// hex runs, codes, and long runs that mix digits with both letter cases. Each
// becomes "[hidden]"; text that was redacted once does not change again.
//
// Threads: no state beyond the fixed rules; any number of threads may redact.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::redact {

inline constexpr std::string_view Hidden = "[hidden]";

// The text with every secret replaced.
std::string Text(std::string_view text);

// Where bytes go: writes them and reports how many it took (Go's io.Writer).
using Sink = std::function<Result<size_t>(std::string_view)>;

// A writer that passes what it is given on to another, redacted, in one call.
class writer {
 public:
  explicit writer(Sink out) : out_(std::move(out)) {}
  // The full length of b, or the wrapped writer's error.
  Result<size_t> Write(std::string_view b);

 private:
  Sink out_;
};

// A redacting writer in front of out.
Sink Writer(Sink out);

}  // namespace qm::redact
