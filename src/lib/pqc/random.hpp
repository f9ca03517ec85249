// PQClean's source of random bytes: OpenSSL's RAND_bytes, or bytes the caller
// gives for the length of one call (keys from seeds, fixed coins).
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/pqc/pqc.hpp"

namespace qm::pqc::detail {

// While alive, PQClean's random bytes on this thread come from bytes, in order.
// Asking for more than is left ends the process: a call that draws other
// amounts than its caller gave is a fault of this package.
class GivenRandom {
 public:
  explicit GivenRandom(std::string_view bytes);
  ~GivenRandom();
  GivenRandom(const GivenRandom&) = delete;
  GivenRandom& operator=(const GivenRandom&) = delete;
  // For the random source.
  void Draw(unsigned char* out, size_t n);

 private:
  const unsigned char* p_;
  size_t left_;
  GivenRandom* outer_;
};

// Overwrites the stack below the caller's frame, where PQClean leaves its
// intermediate values (seeds, sampled secrets) when it returns.
void BurnStack(size_t bytes);

}  // namespace qm::pqc::detail
