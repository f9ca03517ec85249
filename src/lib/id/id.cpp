/*
 * Draws random bytes through Fill, from OpenSSL first and from the kernel when that fails, for New
 * to write as hex, while Valid separately tests a text's length and characters.
 */
#include "lib/id/id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>
#include "lib/base/text.hpp"

namespace qm::id {

namespace {

void Fill(unsigned char* p, size_t n) {
  while (n > 0) {
    // RAND_bytes counts in int, so a larger request goes in pieces of at most INT_MAX bytes.
    int chunk = n > size_t(INT_MAX) ? INT_MAX : int(n);
    if (RAND_bytes(p, chunk) == 1) {
      p += chunk;
      n -= size_t(chunk);
      continue;
    }
    // OpenSSL's generator failed; ask the kernel directly.
    ssize_t got = getrandom(p, n, 0);
    // getrandom may deliver fewer bytes than asked; the loop then fetches the rest.
    if (got > 0) {
      p += got;
      n -= size_t(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Handing out a guessable identifier would be worse than stopping.
    std::fputs("quillmere: no random source available\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string New(size_t n) {
  std::vector<unsigned char> b(n);
  // Zero bytes skip the random source and give an empty text.
  if (n > 0) Fill(b.data(), n);
  return base::Hex(b.data(), n);
}

bool Valid(std::string_view text) {
  if (text.empty() || text.size() > 64 || text[0] == '-') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qm::id
