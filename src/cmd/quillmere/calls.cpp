// The commands Claude Code runs inside a session: "hook" for every hook event
// and "statusline" for every refresh of the status line. Both are on the
// user's path, so they start nothing of the host: they read their input, post
// it to the host's loopback endpoint and end.
#include <sstream>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/signals.hpp"
#include "lib/base/text.hpp"
#include "lib/cli/cli.hpp"
#include "lib/cli/flags.hpp"
#include "lib/hostcall/hostcall.hpp"
#include "lib/json/record.hpp"
#include "lib/proctree/exec.hpp"

namespace qm::quillmere {

namespace {

constexpr size_t MaxHookInput = 64u << 20;
constexpr size_t MaxHookAnswer = 1u << 20;
constexpr size_t MaxStatusInput = 256u << 10;
constexpr auto HookWait = std::chrono::seconds(3);
constexpr auto HeldHookWait = std::chrono::seconds(615);
constexpr auto StatusWait = std::chrono::seconds(1);
// The user's own status-line command: Claude Code waits for it anyway, but it
// must not outlive a stuck refresh for ever.
constexpr auto UserStatusLimit = std::chrono::seconds(30);

std::string readCapped(std::istream& in, size_t cap) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < cap && in.read(buf, std::streamsize(std::min(sizeof buf, cap - out.size()))))
    out.append(buf, size_t(in.gcount()));
  out.append(buf, size_t(in.gcount()));
  return out;
}

}  // namespace

void hook(const Ctx& ctx, const Args& args, std::istream& in, std::ostream& out) {
  std::string payload = readCapped(in, MaxHookInput);
  std::ostringstream quiet;
  cli::FlagSet fs("hook", quiet);
  auto& endpoint = fs.String("endpoint", "", "the host's hook endpoint");
  auto& session = fs.String("session", "", "the session id");
  auto& hold = fs.Bool("hold", false, "wait for the user's answer");
  if (!fs.Parse(args)) return;
  auto target = hostcall::ToHost(endpoint, session);
  if (!target || !target->HasToken()) return;
  // A held hook may wait for minutes, so a signal must end it; a plain one ends
  // within its limit anyway, and a signal that came meanwhile drops the answer.
  if (hold) base::WatchSignals();
  auto r = target->Post(ctx, hold ? "&hold=1" : "", payload, MaxHookAnswer, hold ? HeldHookWait : HookWait);
  if (base::SignalCaught()) return;
  if (!r || r->status != 200 || r->cut || !json::Parse(r->body)) return;
  out << r->body;
}

int statusline(const Ctx& ctx, const Args& args, Streams s) {
  std::string payload = readCapped(s.in, MaxStatusInput);
  std::ostringstream quiet;
  cli::FlagSet fs("statusline", quiet);
  auto& endpoint = fs.String("endpoint", "", "the host's status endpoint");
  auto& session = fs.String("session", "", "the session id");
  auto& then = fs.String("then", "", "the user's own status-line command, in unpadded base64url");
  if (!fs.Parse(args)) return cli::Done;
  if (auto target = hostcall::ToHost(endpoint, session); target && target->HasToken() && !base::SignalCaught())
    (void)target->Post(ctx, "", payload, 0, StatusWait);
  auto command = base::FromBase64URL(then);
  if (!command || command->empty()) return cli::Done;
  // The user's command is ended with the context.
  base::WatchSignals();

  proctree::Exec e;
  e.cmd = proctree::Cmd("/bin/sh", {"-c", *command});
  size_t fed = 0;
  e.input = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, payload.size() - fed);
    std::copy_n(payload.data() + fed, n, buf);
    fed += n;
    return n;
  };
  e.output = [&](std::string_view b) {
    s.out.write(b.data(), std::streamsize(b.size()));
    return true;
  };
  e.errors = [&](std::string_view b) { s.err.write(b.data(), std::streamsize(b.size())); };
  e.pipeWait = std::chrono::seconds(1);
  auto [c, cancel] = base::WithTimeout(ctx, UserStatusLimit);
  auto r = proctree::Run(c, e);
  cancel();
  s.out.flush();
  if (!r.err || base::Is(r.err, proctree::ErrWaitDelay())) return cli::Done;
  if (const auto* x = base::As<base::ExitError>(r.err); x && x->status > 0) return x->status;
  return cli::Failed;
}

}  // namespace qm::quillmere
