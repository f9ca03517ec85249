/*
 * Rewrites paths purely as text, without asking the disk what an entry or link is, and trims,
 * folds and normalises UTF-8 text. Clean is the centre of the path half: Join, Dir, Abs, Rel and
 * IsLocal pass their text through it, so later steps can work on one normal form. In the text
 * half, TrimSpace, EqualFold and Lower walk strings through next, which reports an invalid byte as
 * -1 with length 1, so their loops keep advancing on broken input. No state is kept between calls.
 */
#include "lib/confine/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace qm::confine {

// out holds the cleaned text so far, and dotdot is the length that ".." may not cut below: 1 for a
// rooted path, else the end of the last ".." that had to be kept. "a/../../b" writes "a", cuts it,
// keeps ".." with dotdot at 2, and ends as "../b".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Cuts the last element together with the slash before it, so "/a/b" becomes "/a". With
      // nothing left to cut, a rooted path drops the "..", and "/.." stays "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Cleaning comes after joining, so a later part can undo an earlier one: "a" and "../b" give "b".
// The result need not lie below the first part.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) s.push_back('/');
    s.append(p);
    any = true;
  }
  return any ? Clean(s) : std::string();
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  bool any = false;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (any) s.push_back('/');
    s.append(p);
    any = true;
  }
  return any ? Clean(s) : std::string();
}

// The slash is kept in the cut, so "/a" yields "/" and not "". A trailing slash counts as the last
// one: "a/b/" gives "a/b", while "a/b" gives "a".
std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(d);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  // With a null buffer getcwd allocates the result itself, at whatever length it needs, and the
  // caller has to free it.
  std::unique_ptr<char, decltype(&std::free)> wd(::getcwd(nullptr, 0), &std::free);
  if (!wd) return Fail(base::Errno(errno));
  return Join({wd.get(), p});
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // An empty base has no elements, so the walk below stops at once and the whole target is
  // returned.
  if (base == ".") base.clear();
  auto bad = [&] {
    return Fail(base::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  bool bs = !base.empty() && base[0] == '/', ts = !targ.empty() && targ[0] == '/';
  if (bs != ts) return bad();
  size_t bl = base.size(), tl = targ.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths an element at a time. b0 and t0 end at the first element that differs: for
  // "a/b" and "a/c/d" both stop at 2.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // What a remaining ".." in the base stands for cannot be known from text, so there is no way
  // back down from it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return bad();
  // One ".." for each base element left over, which is one more than the slashes among them. From
  // "a/b" to "a/c/d" only "b" is left, giving "../c/d".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == '/') ++seps;
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsLocal(std::string_view p) {
  if (p.empty() || IsAbs(p)) return false;
  std::string c = Clean(p);
  // Testing for "../" and not just ".." keeps a name such as "..a" local.
  return !(c == ".." || c.starts_with("../"));
}

std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// One character of s at i: its code point (or -1 for an invalid byte) and length.
int32_t next(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = size_t(n);
  return c;
}

bool space(int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    int32_t c = next(s, b, len);
    if (!space(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    size_t len;
    int32_t c = next(s, st, len);
    // If the decoded character does not end exactly at e, the tail is broken UTF-8 and is kept.
    if (st + len != e || !space(c)) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    int32_t ca = next(a, i, la), cb = next(b, j, lb);
    if (ca < 0 || cb < 0) {
      // An invalid byte matches only the same byte, never a valid character.
      if (a.substr(i, la) != b.substr(j, lb)) return false;
    } else if (ca != cb && utf8proc_tolower(ca) != utf8proc_tolower(cb) &&
               utf8proc_toupper(ca) != utf8proc_toupper(cb)) {
      return false;
    }
    // The two sides advance separately, since characters that fold together can differ in byte
    // length.
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    int32_t c = next(s, i, len);
    if (c < 0) {
      out.append(s.substr(i, len));
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(c), buf);
      out.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    i += len;
  }
  return out;
}

// Any failure of utf8proc_map returns the input as it came, so callers get no sign that
// normalising did not happen.
std::string NFC(std::string_view s) {
  if (IsASCII(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &out,
                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || !out) {
    std::free(out);
    return std::string(s);
  }
  std::string r(reinterpret_cast<const char*>(out), size_t(n));
  std::free(out);
  return r;
}

bool HoldsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace qm::confine
