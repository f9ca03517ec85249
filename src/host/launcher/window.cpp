#include "host/launcher/window.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <re2/re2.h>

#include "host/launcher/launcher.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/version.hpp"
#include "lib/desk/desk.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::launcher {

namespace {

constexpr auto Day = std::chrono::hours(24);

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The error a fetch gives until downloads are part of this build.
Error unavailable() { return base::New("fetching the window program is not in this version"); }

}  // namespace

bool releaseVersion(std::string_view version) {
  static const RE2 form(
      R"(v([0-9]+)(\.[0-9]+){1,2}(-([0-9A-Za-z.-]+))?(\+[0-9A-Za-z.-]+)?)");
  static const RE2 described(R"((^|[.-])([0-9]+-g[0-9a-fA-F]+(-dirty)?|dirty)$)");
  std::string major, pre;
  if (!RE2::FullMatch(version, form, &major, nullptr, nullptr, &pre)) return false;
  if (major.find_first_not_of('0') == std::string::npos) return false;
  if (!pre.empty() && RE2::PartialMatch(pre, described)) return false;
  return true;
}

std::string windowFolder(const std::string& dataDir) { return dataDir + "/app-window"; }

std::optional<base::SysTime> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  struct tm t {};
  t.tm_year = Y - 1900;
  t.tm_mon = M - 1;
  t.tm_mday = D;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = sec;
  time_t secs = ::timegm(&t);
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(secs - offset) + std::chrono::nanoseconds(nanos)));
}

std::string formatRFC3339(base::SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm u {};
  ::gmtime_r(&secs, &u);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

bool windowDue(const std::string& folder, const base::Clock& clock) {
  if (const char* u = std::getenv("QUILLMERE_UPDATE"); u && equalFold(u, "off")) return false;
  auto bytes = statefile::ReadFile(folder + "/last-try", 64 * 1024);
  if (!bytes) return false;
  if (!*bytes) return true;
  std::string_view text = **bytes;
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto when = parseRFC3339(first);
  if (!when) return true;
  auto now = clock.Now();
  return now - *when >= Day || *when - now > Day;
}

void startFetchingApp(const std::string& dataDir, const std::string& self) {
  if (!releaseVersion(base::Version())) return;
  if (!windowDue(windowFolder(dataDir))) return;
  (void)desk::Start(self, {"fetch-app"});
}

int fetchApp(const Ctx&) {
  auto dir = state::Dir();
  if (!dir) return 1;
  auto self = selfPath();
  if (!self) return 1;
  std::string program = *self;
  if (char* r = ::realpath(program.c_str(), nullptr)) {
    program = r;
    std::free(r);
  }
  if (!releaseVersion(base::Version())) return 0;
  std::string beside = program.substr(0, program.rfind('/') + 1) + std::string(AppName);
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return 0;
  if (errno != ENOENT && errno != ENOTDIR) return 1;
  std::string folder = windowFolder(*dir);
  if (!windowDue(folder)) return 0;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 1;
  (void)::chmod(folder.c_str(), 0700);
  std::string stamp = formatRFC3339(base::SystemClock().Now());
  if (!store::writeAtomic(folder + "/last-try", stamp)) return 1;
  (void)store::writeAtomic(folder + "/last-try", stamp + "\n" + unavailable().Text());
  return 1;
}

}  // namespace qm::launcher
