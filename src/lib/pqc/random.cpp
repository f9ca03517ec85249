#include "lib/pqc/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/pqc/pqc.hpp"

namespace qm::pqc {
namespace detail {
namespace {
thread_local GivenRandom* given = nullptr;
}  // namespace

GivenRandom::GivenRandom(std::string_view bytes)
    : p_(reinterpret_cast<const unsigned char*>(bytes.data())), left_(bytes.size()), outer_(given) {
  given = this;
}

GivenRandom::~GivenRandom() { given = outer_; }

void GivenRandom::Draw(unsigned char* out, size_t n) {
  if (n > left_) {
    std::fputs("pqc: a call drew more random bytes than it was given\n", stderr);
    std::abort();
  }
  std::memcpy(out, p_, n);
  p_ += n;
  left_ -= n;
}

// ML-DSA-87's signing, the deepest of the calls, uses some 125 KiB of stack in
// an optimised build; noinline so the array lies below the caller's frame.
__attribute__((noinline)) void BurnStack(size_t bytes) {
  constexpr size_t Max = 192 * 1024;
  unsigned char area[Max];
  // The stack grows down: the array's top end lies next to the caller's frame.
  size_t n = bytes < Max ? bytes : Max;
  OPENSSL_cleanse(area + (Max - n), n);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace detail

void Wipe(void* p, size_t n) {
  if (n) OPENSSL_cleanse(p, n);
}
void Wipe(std::string& s) {
  Wipe(s.data(), s.size());
  s.clear();
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe(b_.data(), b_.size());
    b_ = std::move(o.b_);
  }
  return *this;
}

Secret::~Secret() { Wipe(b_.data(), b_.size()); }

bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::pqc

namespace qm::pqc::detail {
namespace {
// As id::New: a random source that cannot deliver ends the process.
void FromSystem(unsigned char* out, size_t n) {
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : int(n);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("pqc: the system's random source failed\n", stderr);
      std::abort();
    }
    out += chunk;
    n -= size_t(chunk);
  }
}
}  // namespace

}  // namespace qm::pqc::detail

namespace qm::pqc {
// Never from given bytes: those are for PQClean's draws only.
Secret Random(size_t n) {
  Secret s(n);
  detail::FromSystem(s.data(), n);
  return s;
}
}  // namespace qm::pqc

extern "C" int PQCLEAN_randombytes(uint8_t* out, size_t n) {
  if (auto* g = qm::pqc::detail::given) {
    g->Draw(out, n);
    return 0;
  }
  qm::pqc::detail::FromSystem(out, n);
  return 0;
}
