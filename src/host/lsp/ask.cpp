/*
 * Runs a request against a language server and turns a stopped, late or failing server into an
 * "unavailable" error that names its command. Ask brings the server up, waits while it starts,
 * marks it busy, scans and then hands the link to the request. The other methods read slots under
 * the manager's lock or restart a language.
 */
#include <algorithm>

#include "host/api/errors.hpp"
#include "host/lsp/manager.hpp"
#include "host/lsp/slot.hpp"
#include "lib/json/record.hpp"

namespace qm::lsp {

namespace {

Error unavailable(std::string sentence) { return api::CodedErr(api::CodeUnavailable, sentence); }

}  // namespace

proto::LSPServer Manager::status(const Slot& s) const {
  proto::LSPServer r;
  static_cast<proto::CheckoutParams&>(r) = s.params;
  r.Language = s.lang->name;
  r.State = s.state;
  r.Server = s.lang->command;
  r.Message = s.message;
  return r;
}

Status Manager::Ask(const Ctx& parent, const std::shared_ptr<Slot>& s, const Request& r) {
  // Named parts, not a structured binding: clang 14 lets no lambda capture one.
  auto timed = base::WithTimeout(parent, o_.askWithin);
  const Ctx& ctx = timed.first;
  auto& cancel = timed.second;
  const std::string& command = s->lang->command;
  std::shared_ptr<RPC> link;
  // Each turn calls ensure and reads the state anew, since the start that was waited for may have
  // failed. The wait itself happens without the lock, so the state can change meanwhile.
  for (;;) {
    std::string state, message;
    std::optional<Event> ready;
    {
      base::Lock l(mu_);
      ensure(s);
      state = s->state;
      message = s->message;
      ready = s->ready;
      if (state == st::Running && s->run) {
        // The link is copied and the count raised under one lock, so the server is never seen idle
        // in between, and the shared pointer keeps the link alive if the slot lets go of it.
        link = s->run->rpc;
        ++s->busy;
      }
    }
    if (link) break;
    if (state == st::Starting) {
      if (ready && ready->Wait(ctx)) continue;
      cancel();
      return Fail(unavailable(command + " is still starting; try again shortly"));
    }
    cancel();
    return Fail(unavailable(message.empty() ? command + " is not running" : message));
  }
  // The result is kept rather than returned, so that the busy count goes down after a failure too.
  // The scan uses up part of the same time limit.
  Status done = [&]() -> Status {
    Scan(ctx, s, o_.lookFirst);
    return r(ctx, *link);
  }();
  {
    base::Lock l(mu_);
    --s->busy;
    s->used = SteadyClock::now();
  }
  // Read before cancel, which ends the context as well.
  bool late = ctx.Done() && base::Is(ctx.Err(), base::ErrDeadlineExceeded());
  cancel();
  if (done) return done;
  const Error& e = done.error();
  if (base::Is(e, Stopped())) return Fail(unavailable(command + " stopped while answering"));
  if (late) return Fail(unavailable(command + " did not answer in time"));
  if (auto* se = base::As<ServerError>(e)) return Fail(unavailable(command + ": " + Cut(se->e.Message, ServerMessageBytes)));
  // Other errors, such as the "not found" of a rename, pass through unchanged.
  return done;
}

json::Value Manager::At(const std::shared_ptr<Slot>& s, const std::string& path, std::string_view key,
                        json::Value value) {
  json::Value out = {{"textDocument", {{"uri", ToURI(s->dir + "/" + path)}}}};
  out[std::string(key)] = std::move(value);
  return out;
}

Capabilities Manager::Offered(const std::shared_ptr<Slot>& s) const {
  base::Lock l(mu_);
  return s->offers;
}

int Manager::Busy(const std::shared_ptr<Slot>& s) const {
  base::Lock l(mu_);
  return s->busy;
}

Result<proto::LSPStatusResult> Manager::StatusAt(const proto::CheckoutParams& at) const {
  auto folder = o_.resolve(at);
  if (!folder) return Fail(folder.error());
  proto::LSPStatusResult out;
  size_t used = 0;
  base::Lock l(mu_);
  for (const auto& [k, s] : servers_) {
    if (std::get<0>(k) != at.ProjectID || std::get<1>(k) != *folder) continue;
    out.Servers.push_back(status(*s));
    for (const auto& [path, list] : s->diags) {
      auto file = FileDiagnostics(s->params, s->lang->name, path, list);
      auto size = json::Encode(file).size();
      // A file too large for the room left is skipped, and smaller ones after it may still fit;
      // its server stays listed.
      if (used + size > MaxStatusDiagnostics) continue;
      used += size;
      out.Files.push_back(std::move(file));
    }
  }
  std::stable_sort(out.Servers.begin(), out.Servers.end(),
                   [](const auto& a, const auto& b) { return a.Language < b.Language; });
  return out;
}

Status Manager::RestartLanguage(const proto::CheckoutParams& at, const std::string& language) {
  const Language* l = LanguageNamed(language);
  if (!l) return Fail(api::Errorf(api::CodeInvalid, "there is no server for that language"));
  auto s = Server(at, *l);
  if (!s) return Fail(s.error());
  Restart(*s);
  return {};
}

}  // namespace qm::lsp
