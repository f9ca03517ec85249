/*
 * Reads version texts such as "v1.0.39-rc.1" and ranks them. Newer parses both sides and compare
 * looks at the three numbers first, then at the pre-release part through comparePre. A text that
 * does not parse has no rank, so Newer is false whichever side it stands on.
 */
#include <charconv>

#include <re2/re2.h>

#include "lib/base/text.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::selfupdate {

namespace {

// The whole text must be digits: from_chars takes no sign or space for an unsigned value, "12a"
// stops short of the end, and a number beyond 64 bits sets ec.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

template <class T>
int order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  Version v;
  std::string_view core = s;
  if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) {
    core = s.substr(0, cut);
    if (s[cut] == '-') {
      std::string_view pre = s.substr(cut + 1);
      v.pre = std::string(pre.substr(0, pre.find('+')));
    }
  }
  // Refuses builds described by their distance from a tag, such as "1.0.39-5-gab12" or
  // "1.0.39-dirty"; "rc.1" passes.
  static const RE2 described(R"((^|-)(\d+-g[0-9a-f]+(-dirty)?|dirty)$)");
  if (!v.pre.empty() && RE2::PartialMatch(v.pre, described)) return std::nullopt;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == 3) return std::nullopt;
    auto num = number(part);
    if (!num) return std::nullopt;
    *parts[n++] = *num;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

int comparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = numeric(ia), nb = numeric(ib);
    int c = 0;
    if (na && nb) {
      // Digits compare as numbers of any length: drop leading zeros, then length decides.
      auto strip = [](std::string_view s) {
        size_t z = s.find_first_not_of('0');
        return z == std::string_view::npos ? std::string_view() : s.substr(z);
      };
      auto sa = strip(ia), sb = strip(ib);
      // "rc.10" ranks above "rc.9" because "10" is longer; only equal lengths are compared as
      // text.
      c = sa.size() != sb.size() ? order(sa.size(), sb.size()) : order(sa, sb);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = order(ia, ib);
    }
    if (c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // When all shared parts are equal, the one that ends first ranks lower: "rc" comes before
    // "rc.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

int compare(const Version& a, const Version& b) {
  if (int c = order(std::tie(a.major, a.minor, a.patch), std::tie(b.major, b.minor, b.patch))) return c;
  return comparePre(a.pre, b.pre);
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a), vb = parseVersion(b);
  return va && vb && compare(*va, *vb) > 0;
}

}  // namespace qm::selfupdate
