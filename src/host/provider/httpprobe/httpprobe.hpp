// The HTTP client with which the provider service checks providers: whether a
// service answers at all with a token (Reach), and which models it offers
// (Models). Each exchange is bounded (3 s by default), follows no redirect, sends
// the token as a bearer token and always "anthropic-version"; http and https,
// the latter checked against the system's certificate authorities.
//
// Threads: keeps no state between requests; any number of callers at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/provider/service.hpp"
#include "lib/http/client.hpp"

namespace qm::provider::httpprobe {

inline constexpr size_t MaxListBytes = 1u << 20;
inline constexpr size_t MaxModels = 500;

// The error of an answer 401 or 403, the same value the service recognises.
inline const Error& ErrRefused() { return ErrTokenRefused(); }

class Probe final : public provider::Probe {
 public:
  struct Options {
    std::chrono::nanoseconds timeout = std::chrono::seconds(3);
    std::string caFile{};  // a PEM file of authorities to trust; empty: the system's
  };
  explicit Probe(Options o) : o_(std::move(o)) {}
  Probe() : Probe(Options{}) {}

  Result<std::vector<std::string>> Models(const Ctx& ctx, const std::string& address, const std::string& token) override;
  Status Reach(const Ctx& ctx, const std::string& address, const std::string& token) override;

 private:
  // One GET; 401 and 403 are ErrRefused; the body is read only for the statuses
  // readBody accepts.
  Result<http::ClientResponse> get(const Ctx& ctx, const std::string& address, const std::string& token,
                                   std::function<bool(int)> readBody) const;
  Options o_;
};

}  // namespace qm::provider::httpprobe
