/*
 * Handles slash-separated paths as text, in the manner of Go's path/filepath, and creates
 * directories. Clean reduces a path to its shortest equal form without looking at symbolic links,
 * and Join, Dir, Abs, Rel and IsLocal build on its result. Only Abs and MkdirAll ask the system
 * anything: the first reads the working directory, the second examines and changes the file
 * system.
 */
#include "lib/base/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qm::base {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // dotdot marks the front of out that a later .. must not remove: the root slash, or leading ..
  // elements. For a/b/../../../c, out shrinks to empty, becomes .. with dotdot 2, and ends as
  // ../c.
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
      // Must be tested before the .. case, which reads p[r + 1]: a dot at the very end is already
      // taken here.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Only an unrooted path keeps a .. that has nothing to remove; at the root it is dropped,
        // so /../a gives /a.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t end = p.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(p.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Tells whether Clean would return p unchanged, without building a string.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // Every element between slashes is a name: none empty (but a leading one,
  // for a rooted path), none "." and none ".." (but leading ones, unrooted).
  bool leading = p[0] != '/';
  for (size_t at = p[0] == '/' ? 1 : 0; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == ".") return p == ".";
    if (part == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    at = end + 1;
  }
  return true;
}

// Empty parts are skipped, so an empty part before a gives a, not /a. If all are empty the result
// is empty, not the "." of Clean.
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

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  // Keeps the slash, so that /a gives / while a bare name gives ".".
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(d);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  // Nothing but slashes was given, which names the root.
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  // Given a null buffer, getcwd allocates one with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> wd(::getcwd(nullptr, 0), &std::free);
  if (!wd) return Fail(base::Errno(errno));
  return Join({wd.get(), p});
}

// Skips the leading elements both paths share, then climbs out of the rest of the base and
// descends into the target: /a/b to /a/c/d gives ../c/d.
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto bad = [&] {
    return Fail(base::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath)));
  };
  bool bs = !base.empty() && base[0] == '/', ts = !targ.empty() && targ[0] == '/';
  if (bs != ts) return bad();
  size_t bl = base.size(), tl = targ.size(), b0 = 0, bi = 0, t0 = 0, ti = 0;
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
  // The base climbs above the common part into a directory whose name the text does not tell, so
  // there is no way back down.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return bad();
  if (b0 != bl) {
    // One .. is needed for each base element left, which is one more than the separators between
    // them.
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
  // Cleaning first lets inner .. elements cancel: a/../b is local, a/../../b is not.
  std::string c = Clean(p);
  return !(c == ".." || c.starts_with("../"));
}

std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Drops empty elements, so /a//b/ gives a and b.
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}


Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErr("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents are made first; stopping at a slash in position 0 ends the recursion below the root.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the directory since the first stat, which counts as success.
    // The error number is saved above because this stat can overwrite errno.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathErr("mkdir", path, e));
  }
  return {};
}

}  // namespace qm::base
