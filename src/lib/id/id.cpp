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
    int chunk = n > size_t(INT_MAX) ? INT_MAX : int(n);
    if (RAND_bytes(p, chunk) == 1) {
      p += chunk;
      n -= size_t(chunk);
      continue;
    }
    // OpenSSL's generator failed; ask the kernel directly.
    ssize_t got = getrandom(p, n, 0);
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
  if (n > 0) Fill(b.data(), n);
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), n));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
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
