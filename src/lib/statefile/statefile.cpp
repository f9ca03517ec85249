/*
 * Reads state files, moves unusable ones aside and finds those set aside before. What is no
 * regular file comes back as a damage error, which lets a caller move it away; other read errors
 * pass through unchanged. Moves made by this process go into one shared list under a mutex, while
 * the folder scan goes by the names on disk and so finds those of earlier runs too.
 */
#include "lib/statefile/statefile.hpp"
#include "lib/base/dir.hpp"
#include "lib/base/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace qm::statefile {

namespace {

base::Mutex& asideMu() {
  static base::Mutex m;
  return m;
}
// Callers hold asideMu for as long as they use the returned reference.
std::vector<std::string>& asideList() {
  static std::vector<std::string> l;
  return l;
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "20240131-235959.123" in UTC.
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  // One count of milliseconds supplies both parts, so they cannot disagree: 1706745599123 gives
  // the second 1706745599 and the fraction 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  struct tm t {};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, int(ms % 1000));
  return buf;
}

std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> out = base::Names(folder);
  std::sort(out.begin(), out.end());
  return out;
}

void addDamaged(const std::string& folder, std::vector<std::string>& out) {
  for (const auto& n : sortedNames(folder))
    if (n.find(".damaged-") != std::string::npos) out.push_back(folder + "/" + n);
}

}  // namespace

const Error& ErrDamaged() {
  static const Error e = base::New("damaged");
  return e;
}

Error DamagedError(const std::string& path) { return base::Errorf("%s is %w", baseName(path), ErrDamaged()); }

Result<std::optional<std::string>> ReadFile(const std::string& path, size_t cap) {
  auto r = store::ReadCapped(path, cap);
  if (!r && base::Is(r.error(), store::ErrNotRegular())) return Fail(DamagedError(path));
  return r;
}

Result<std::optional<std::string>> ReadLead(const std::string& path, const std::vector<json::LeadKey>& keys) {
  json::Lead lead;
  size_t next = 0;  // scanned again only once the text has doubled
  bool whole = false;
  auto r = store::ReadUntil(path, MaxFileBytes, [&](std::string_view text) {
    if (whole || text.size() < next) return false;
    lead = json::LeadOf(text, keys);
    // What does not scan is read whole, for Load's verdict.
    whole = lead.found == json::Lead::bad;
    // Scanning at each doubling keeps the total work in proportion to the text: after a scan at
    // 4096 bytes the next waits for 8192.
    next = text.size() * 2;
    return lead.found == json::Lead::cut;
  });
  if (!r && base::Is(r.error(), store::ErrNotRegular())) return Fail(DamagedError(path));
  // Without a cut, r already holds the whole file, or nothing for a missing one, and the caller
  // decodes that.
  if (!r || !*r || lead.found != json::Lead::cut) return r;
  return std::optional<std::string>(std::move(lead.object));
}

Result<std::string> MoveAside(const std::string& path) {
  std::string to = path + ".damaged-" + stamp();
  int e = store::Fault(store::Op::Rename, to);
  if (!e && ::rename(path.c_str(), to.c_str()) != 0) e = errno;
  if (e)
    return Fail(base::Errorf("%s is damaged and could not be moved aside: %w", baseName(path),
                             base::PathErr("rename", path + " " + to, e)));
  // Reached after a successful rename alone, so a failed move is never listed.
  base::Lock l(asideMu());
  asideList().push_back(to);
  return to;
}

std::vector<std::string> SetAside() {
  base::Lock l(asideMu());
  return asideList();
}

std::vector<std::string> Damaged(const std::string& folder) {
  std::vector<std::string> out;
  addDamaged(folder, out);
  for (const auto& n : sortedNames(folder)) {
    std::string sub = folder + "/" + n;
    struct stat st;
    // stat follows links, so a link to a folder is searched as well.
    if (::stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) addDamaged(sub, out);
  }
  return out;
}

}  // namespace qm::statefile
