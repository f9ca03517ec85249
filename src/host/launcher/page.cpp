/*
 * Gets a browser to a web address by way of a small private file, so the address stays out of
 * command lines. OpenPage takes the steps in order: write the page, start the opener on its path,
 * arrange the deletion, then wait a limited time. SweepPages later collects pages whose deletion
 * never happened. Writing and sweeping share the name constants, so a change to them also changes
 * which leftovers are recognised.
 */
#include "host/launcher/page.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "lib/base/escape.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/json/writer.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/state/state.hpp"
#include "lib/id/id.hpp"

namespace qm::launcher {

namespace {

constexpr std::string_view Prefix = "open-";
constexpr std::string_view Suffix = ".html";
constexpr size_t HexDigits = 16;

bool webAddress(std::string_view a) {
  auto starts = [&](std::string_view p) {
    if (a.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (char(std::tolower(static_cast<unsigned char>(a[i]))) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

// The address with every byte that could end an attribute, a string or a tag
// (and everything outside printable ASCII) percent-encoded; browsers read the
// result as the same address.
std::string safeURL(std::string_view a) { return base::PercentEscape(a, "-._~:/?#[]@!$&()*+,;=%"); }

// Expects the output of safeURL, where quotes and angle brackets are already encoded, so "&" is
// the only character left to escape.
std::string attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// The length, 5 + 16 + 5 = 26, is checked first, which keeps the substr calls below in range.
bool pageName(std::string_view n) {
  if (n.size() != Prefix.size() + HexDigits + Suffix.size()) return false;
  if (n.substr(0, Prefix.size()) != Prefix || n.substr(n.size() - Suffix.size()) != Suffix) return false;
  for (char c : n.substr(Prefix.size(), HexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string PageHTML(std::string_view address) {
  std::string url = safeURL(address);
  std::string js;
  // The script gets the address as a JSON string without "&amp;", because entities are not decoded
  // inside a script element.
  json::AppendString(js, url);
  std::string a = attr(url);
  std::string h;
  h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n";
  h += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  h += "<title>Quillmere</title>\n";
  h += "<script>location.replace(" + js + ");</script>\n";
  h += "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\">\n";
  h += "</head><body><p><a href=\"" + a + "\">Open Quillmere</a></p></body></html>\n";
  return h;
}

Result<std::string> WritePage(const std::string& folder, std::string_view address) {
  // Checked before anything is created, so a refused address leaves no file.
  if (!webAddress(address)) return Fail(base::New("only http and https addresses can be opened"));
  std::string html = PageHTML(address);
  for (int attempt = 0;; ++attempt) {
    std::string path = folder + "/" + std::string(Prefix) + id::New(HexDigits / 2) + std::string(Suffix);
    // O_EXCL refuses an existing name, even a dangling link, and the mode applies from creation,
    // so the page is never readable by others.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A taken name is tried again with a new one up to eight times; the ninth clash is returned
      // as an error.
      if (errno == EEXIST && attempt < 8) continue;
      return Fail(base::PathErr("open", path, errno));
    }
    size_t done = 0;
    int err = 0;
    while (done < html.size()) {
      ssize_t n = ::write(fd, html.data() + done, html.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += size_t(n);
    }
    // close can report a late write error; an earlier error from write is kept.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
      (void)::unlink(path.c_str());
      return Fail(base::PathErr("write", path, err));
    }
    return path;
  }
}

void RemoveLater(const std::string& path, std::chrono::nanoseconds delay) {
  // Everything the children touch is prepared before the fork: after it, in a
  // process that may have other threads, only plain system calls are safe.
  const char* p = path.c_str();
  // Splits the delay for nanosleep: 1.5 s becomes 1 s and 500000000 ns. Zero or less means no
  // wait.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
  struct timespec ts {};
  ts.tv_sec = delay.count() > 0 ? time_t(secs.count()) : 0;
  ts.tv_nsec = delay.count() > 0 ? long((delay - secs).count()) : 0;
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = ::fork();
  // Without a child the page simply stays until a sweep takes it.
  if (pid < 0) return;
  if (pid == 0) {
    // A session of its own, so the end of a terminal does not end it; a second
    // fork, so nobody has to wait for it.
    (void)::setsid();
    // _Fork runs no fork handlers, which could need locks held by other threads. The first child
    // leaves here, also when this fork fails.
    if (::_Fork() != 0) ::_exit(0);
    (void)::close_range(0, ~0U, 0);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An interrupted nanosleep stores the time left in ts, so the loop goes on instead of starting
    // over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    (void)::unlink(p);
    ::_exit(0);
  }
  // Reaps the first child, which exits at once, so the caller does not wait out the delay.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int SweepPages(const std::string& folder, std::chrono::nanoseconds age) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int dfd = ::dirfd(d);
  auto cutoff = std::chrono::system_clock::now() - age;
  uid_t me = ::geteuid();
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!pageName(name)) continue;
    struct stat st {};
    // A link is examined itself, not its target, and then fails the regular file test.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A page exactly at the cutoff stays.
    if (mtime >= cutoff) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

Status OpenPage(const Browser& b, const std::string& address) {
  auto dir = b.dir ? b.dir() : state::Dir();
  if (!dir) return Fail(dir.error());
  auto path = WritePage(*dir, address);
  if (!path) return Fail(path.error());
  auto tree = proctree::Start(proctree::Cmd(b.program, {*path}));
  if (!tree) {
    (void)::unlink(path->c_str());
    return Fail(tree.error());
  }
  // Arranged before the wait, so the page goes even if the opener hangs or this program ends
  // meanwhile.
  if (b.removeLater) b.removeLater(*path, b.pageLife);
  else RemoveLater(*path, b.pageLife);
  // Ended within the limit: its own result is returned. Otherwise it is handed over for reaping
  // and counts as success.
  if (auto done = tree->WaitFor(b.limit)) return *done;
  proctree::Reap(std::move(*tree));
  return {};
}

}  // namespace qm::launcher
