/*
 * Finds the user's host by a challenge and proof exchange, and starts one when no host answers.
 * Open is the driver: it calls Probe, runs the caller's start function if needed, then calls Probe
 * again until an answer or the end of the context. The outcome of the last probe picks the error
 * text. The other functions stand apart: they spawn a program, work out paths and keep the quit
 * marker.
 */
#include "lib/desk/desk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/base/gofmt.hpp"
#include "lib/http/addr.hpp"
#include "lib/http/client.hpp"
#include "lib/id/id.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/state/state.hpp"
#include "lib/base/path.hpp"

namespace qm::desk {

namespace {

const Error& ErrAnother() {
  static const Error e = base::New(
      "another program is answering at Quillmere's address. If an older Quillmere is running, quit it (or end "
      "quillmere in the system monitor) and start Quillmere again");
  return e;
}

const Error& ErrDidNotStart() {
  static const Error e = base::New("Quillmere did not start; run \"quillmere serve\" in a terminal to see why");
  return e;
}

}  // namespace

ProbeResult Probe(const std::string& dir) {
  ProbeResult r;
  auto info = state::ReadHost(dir);
  if (!info || info->Token.empty()) return r;
  auto hp = http::SplitHostPort(info->Addr);
  // A name such as "localhost" is refused here, before a request is made.
  if (!hp || !http::LoopbackIP(hp->host)) return r;
  // A new challenge for each probe, so a proof recorded earlier does not fit. The request carries
  // only this value; the token itself is not sent.
  const std::string challenge = id::New(32);

  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + info->Addr + "/quillmere/host-proof";
  req.header.Set("X-Quillmere-Challenge", challenge);
  req.timeout = std::chrono::seconds(2);
  // The proof is in a response header, so the body is not needed.
  req.skip_body = true;
  // Not cut short by any caller: the probe ends within its own 2 s.
  auto resp = http::Do(Ctx::Background(), req);
  if (!resp) return r;
  if (state::ValidProof(info->Token, challenge, resp->header.Get("X-Quillmere-Proof"))) {
    r.outcome = Outcome::Answering;
    // The token goes into the page address only after the proof has been checked.
    r.page = base::Sprintf("http://%s/#%s=%s", info->Addr, "token", info->Token);
  } else {
    r.outcome = Outcome::AnotherProgram;
  }
  return r;
}

Result<std::string> Open(const Ctx& ctx, const std::string& dir, const std::function<Status()>& start) {
  ProbeResult first = Probe(dir);
  if (first.outcome == Outcome::Answering) return first.page;
  Status st = start();
  if (!st) {
    // The first probe explains the failure better than the start error: a foreign program was
    // already answering.
    if (first.outcome == Outcome::AnotherProgram) return Fail(ErrAnother());
    return Fail(base::Errorf("could not start Quillmere: %w", st.error()));
  }
  Outcome last = first.outcome;
  for (;;) {
    ProbeResult p = Probe(dir);
    if (p.outcome == Outcome::Answering) return p.page;
    // Kept up to date so that a foreign answer seen at first does not decide the error if it has
    // gone since.
    last = p.outcome;
    // The wait comes after the probe, so one probe follows the start even when the context has
    // already ended.
    if (!ctx.Sleep(std::chrono::milliseconds(10))) break;
  }
  if (last == Outcome::AnotherProgram) return Fail(ErrAnother());
  return Fail(ErrDidNotStart());
}

Status Start(const std::string& program, const std::vector<std::string>& args) {
  auto t = proctree::Spawn(proctree::Cmd(program, args), proctree::Leader::Session);
  if (!t) return Fail(t.error());
  proctree::Reap(std::move(*t));
  return {};
}

std::string HostProgram(std::string_view program) {
  size_t slash = program.rfind('/');
  // For "/quillmere-app" the slash is at 0, and one character is kept so that the folder is "/"
  // and not empty.
  std::string dir = slash == std::string_view::npos ? "." : base::Clean(program.substr(0, slash == 0 ? 1 : slash));
  return base::Join({dir, "quillmere"});
}

Result<std::string> Executable() {
  static std::once_flag once;
  static Result<std::string> self = std::string();
  std::call_once(once, [] {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) {
      self = Fail(base::New("cannot find executable path"));
      return;
    }
    // readlink adds no terminator and returns the length, so the buffer is cut to it.
    buf.resize(static_cast<size_t>(n));
    self = buf;
  });
  return self;
}

Status MarkQuit(const std::string& dir) {
  std::string path = base::Join({dir, "quit"});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::PathErr("open", path, errno));
  // The mode given to open counts only for a new file; this sets 0600 on a marker left over with
  // other rights.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(base::PathErr("chmod", path, e));
  }
  if (::close(fd) != 0) return Fail(base::PathErr("close", path, errno));
  return {};
}

Status ClearQuit(const std::string& dir) {
  std::string path = base::Join({dir, "quit"});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::PathErr("remove", path, errno));
  return {};
}

}  // namespace qm::desk
