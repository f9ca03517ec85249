// The path and text helpers take text from clients: none may crash, and the
// lexical rules must hold for any input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

using namespace qm::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string c = Clean(s);
  if (Clean(c) != c || !IsClean(c)) std::abort();
  if (IsClean(s) != (c == s)) std::abort();
  if (!s.empty() && IsLocal(s) != IsLocal(c)) std::abort();
  std::string_view a = s.substr(0, size / 2), b = s.substr(size / 2);
  if (auto r = Rel(a, b)) {
    if (Join({a, *r}) != Clean(b) && !(Clean(a) == "." && *r == Clean(b))) std::abort();
  }
  std::string_view t = TrimSpace(s);
  if (t.size() > s.size() || s.find(t) == std::string_view::npos) std::abort();
  if (!EqualFold(s, s)) std::abort();
  (void)NFC(s);
  (void)Lower(s);
  (void)Split(s);
  (void)Base(s);
  (void)Dir(s);
  return 0;
}
