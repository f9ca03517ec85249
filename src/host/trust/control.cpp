/*
 * Carries out the remote command's requests on the device store, the relay link and the account's
 * desktops. Handler checks and decodes an HTTP request and adds a way to find the process that
 * sent it; Do has no such way, and both end in run. That picks the command by name and fills only
 * the reply fields it needs. Commands that would show a pairing link or join code, point remote
 * access elsewhere or turn on email pairing are first refused to processes in the host's own
 * terminals. A failed Result becomes the reply's error text in Handler, while some commands set
 * that text beside data that is still good.
 */
#include "host/trust/control.hpp"

#include <algorithm>
#include <string_view>

#include "lib/hostcall/hostcall.hpp"
#include "lib/http/addr.hpp"
#include "lib/proctree/procfs.hpp"

namespace qm::trust {

namespace {

constexpr const char* PairHere =
    "pairing links are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over SSH, or "
    "pair from Settings";
constexpr const char* EnableHere =
    "remote access is not pointed at a relay, a client origin or another account from Quillmere's terminals. Run "
    "this in a terminal outside Quillmere or over SSH, or turn it on in Settings";
constexpr const char* EmailHere =
    "pairing by email is not turned on from Quillmere's terminals. Run this in a terminal outside Quillmere or over "
    "SSH, or turn it on in Settings";
constexpr const char* JoinHere =
    "join codes are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over SSH, or "
    "make one in Settings";
constexpr const char* EmailOnOrOff = "email pairing is \"on\" or \"off\"";

Error said(std::string_view text) { return base::New(std::string(text)); }

// The safety code stays null here because it needs the host's keys as well; "list" fills it in
// afterwards.
reply::Info infoOf(const Info& i) {
  return reply::Info{.ID = i.ID, .Name = i.Name, .Role = i.Role, .VerifiedAt = i.VerifiedAt, .AddedBy = i.AddedBy,
                     .LastSeen = i.LastSeen, .SafetyCode = std::nullopt, .NeedsCode = i.NeedsCode,
                     .Pending = i.Pending, .AddedAt = {i.AddedAt}, .ExpiresAt = {i.ExpiresAt},
                     .VerifiedBy = i.VerifiedBy, .Connected = i.Connected, .Fingerprint = i.Fingerprint};
}

reply::Pending pendingOf(const Pending& p) {
  const Info& i = p.Info;
  return reply::Pending{.ID = i.ID, .Name = i.Name, .Role = i.Role, .VerifiedAt = i.VerifiedAt, .AddedBy = i.AddedBy,
                        .LastSeen = i.LastSeen, .NeedsCode = i.NeedsCode, .Pending = i.Pending,
                        .AddedAt = {i.AddedAt}, .ExpiresAt = {i.ExpiresAt}, .VerifiedBy = i.VerifiedBy,
                        .Connected = i.Connected, .Fingerprint = i.Fingerprint,
                        .SafetyCode = {p.SafetyCode.begin(), p.SafetyCode.end()}};
}

std::vector<reply::Info> infosOf(const std::vector<Info>& list) {
  std::vector<reply::Info> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(infoOf(i));
  return out;
}

}  // namespace

// Without a relay link this is a default status, which reads as off. The account's e-mail is an
// extra: it is asked for only when remote access is on and the link also implements Accounts, and
// a failed lookup leaves it empty instead of failing the status.
RemoteStatus Control::status(const Ctx& ctx, bool withAccount) {
  if (!remote) return {};
  RemoteStatus st = remote->Status();
  if (withAccount && st.Enabled)
    if (auto* a = dynamic_cast<Accounts*>(remote.get()))
      if (auto email = a->Account(ctx)) st.Account = *email;
  return st;
}

Result<secure::PublicKeys> Control::hostKeys() {
  if (!identity) return Fail(said(NoIdentity));
  auto keys = identity();
  // The loader's own error is replaced by the text that tells the user what to run.
  if (!keys) return Fail(said(NoIdentity));
  return keys;
}

// A pid of 0 or less counts as inside a terminal, so a request that leaves its pid out is refused,
// not let through.
bool Control::inTerminalOf(int64_t pid) { return pid <= 0 || (inTerminal && inTerminal(pid_t(pid))); }

// The caller has checked that desktops is set and that the command is one of the four; the last
// branch takes whatever is left, so a new command needs its own branch before it.
Result<Reply> Control::desktopsDo(const Ctx& ctx, const std::string& command, const Request& req) {
  Reply r;
  if (command == "desktops") {
    auto list = desktops->List(ctx);
    if (!list) return Fail(list.error());
    r.Desktops = std::move(*list);
  } else if (command == "remove") {
    // Removal takes two requests: without Yes the reply only shows which desktop is meant, and
    // with Yes it is removed. Deleting the account works the same way.
    if (!req.Yes) {
      auto d = desktops->Find(ctx, req.ID);
      if (!d) return Fail(d.error());
      r.Desktops.push_back(std::move(*d));
    } else {
      auto left = desktops->Remove(ctx, req.ID);
      if (!left) return Fail(left.error());
      r.Left = *left;
    }
  } else if (command == "join-code") {
    auto code = desktops->JoinCode(ctx);
    if (!code) return Fail(code.error());
    r.JoinCode = std::move(*code);
  } else {  // "delete-account"
    if (!req.Yes) {
      auto d = desktops->Deletable(ctx);
      if (!d) return Fail(d.error());
      r.Deletable = std::move(*d);
    } else {
      auto n = desktops->DeleteAccount(ctx, req.Confirm);
      if (!n) return Fail(n.error());
      r.Deleted = *n;
    }
  }
  return r;
}

Result<Reply> Control::Do(const Ctx& ctx, const std::string& command, const Request& req) {
  // With no connection to look at, the terminal rule rests on the pid the request states.
  return run(ctx, command, req, nullptr);
}

Result<Reply> Control::run(const Ctx& parent, const std::string& command, const Request& req, const Peers& peers) {
  const Ctx ctx = Local(parent);
  // Whether the stated process, or the one at the other end of the request,
  // runs in a host terminal; the terminals' processes are read once.
  std::optional<std::vector<pid_t>> tree;
  // With terminalProcesses set, a pid in that list answers at once; otherwise the connection's far
  // end is looked for among the same list. For a list of 100 and 101, a request that states 500
  // still counts as inside when its connection belongs to 101. Without terminalProcesses,
  // inTerminal is asked about the stated pid and then about each peer.
  auto here = [&](int64_t pid) {
    if (pid <= 0) return true;
    if (terminalProcesses) {
      if (!tree) tree = terminalProcesses();
      if (std::find(tree->begin(), tree->end(), pid_t(pid)) != tree->end()) return true;
      // An empty list means no terminal process could be asking, so the search for peers is
      // skipped.
      return !tree->empty() && peers && !peers(&*tree).empty();
    }
    if (inTerminalOf(pid)) return true;
    if (!peers || !inTerminal) return false;
    for (pid_t p : peers(nullptr))
      if (inTerminal(p)) return true;
    return false;
  };
  // Refusals go through Repeated, so a script that keeps trying adds one line and a count, not a
  // line for each try.
  auto refused = [&](std::string_view target) {
    store->Audit().Repeated({.DeviceID = Shell, .Action = "refused", .Target = std::string(target), .Outcome = "ide_terminal"});
  };
  Reply r;
  if (command == "status") {
    r.Status = status(ctx, true);
    // A store error does not fail the command: the status is still sent, with the error beside it.
    if (Error e = store->Err()) r.Error = e.Text();
    return r;
  }
  if (command == "enable") {
    // The rule covers only an enable that names a relay, origin or join code; a plain one passes
    // from anywhere. Because here comes last, processes are looked up only when one of these is
    // given.
    if ((!req.Relay.empty() || !req.ClientOrigin.empty() || !req.Join.empty()) && here(req.PID)) {
      refused("enable");
      return Fail(said(EnableHere));
    }
    if (!remote) return Fail(said(NoHost));
    // The note is a warning and travels in the status of a successful reply; only err fails the
    // command, and then no audit line is written.
    auto [note, err] = remote->Enable(ctx, {req.Relay, req.ClientOrigin, req.Join, req.Invite});
    if (err) return Fail(err);
    store->Audit().Write({.DeviceID = Shell, .Action = "enable", .Outcome = "ok"});
    r.Status = status(ctx, true);
    r.Status->Note = note;
    return r;
  }
  if (command == "disable") {
    if (!remote) return Fail(said(NoHost));
    // Devices are disconnected before the link is turned off, so this has happened even when
    // Disable then fails.
    store->Disconnect(ctx);
    if (auto s = remote->Disable(ctx); !s) return Fail(s.error());
    store->Audit().Write({.DeviceID = Shell, .Action = "disable", .Outcome = "ok"});
    return r;
  }
  if (command == "list") {
    auto list = store->List();
    if (!list) return Fail(list.error());
    r.Devices = infosOf(*list);
    // The list is useful without an identity, so missing keys only leave the codes null. Index i
    // names the same device in both lists because infosOf keeps their order.
    if (auto keys = hostKeys()) {
      for (size_t i = 0; i < list->size(); i++) {
        const auto& k = (*list)[i].Keys;
        auto code = secure::SafetyCode(keys->mldsa, keys->ed25519, k.mldsa, k.ed25519);
        r.Devices[i].SafetyCode = std::vector<std::string>(code.begin(), code.end());
      }
    }
    return r;
  }
  if (command == "pending") {
    // Unlike "list", this fails without the keys, since each pending device must come with its
    // code.
    auto keys = hostKeys();
    if (!keys) return Fail(keys.error());
    auto pending = store->PendingDevices(keys->mldsa, keys->ed25519);
    if (!pending) return Fail(pending.error());
    for (const auto& p : *pending) r.Pending.push_back(pendingOf(p));
    return r;
  }
  if (command == "pair") {
    // Checked before anything else, so the refusal is the same, and is recorded, whether or not
    // remote access is on.
    if (here(req.PID)) {
      refused("pair_link");
      return Fail(said(PairHere));
    }
    if (!remote) return Fail(said(NoHost));
    RemoteStatus st = remote->Status();
    // The link is built on the status's client origin, so remote access has to be on first.
    if (!st.Enabled) return Fail(said(RemoteOffEnable));
    if (!identity) return Fail(said(NoIdentity));
    auto keys = identity();
    if (!keys) return Fail(keys.error());
    auto link = store->StartPairing(ctx, st.ClientOrigin, Shell, keys->Fingerprint());
    if (!link) return Fail(link.error());
    r.Link = reply::Link{link->URL, {link->Expires}};
    return r;
  }
  if (command == "verify") {
    auto v = store->Verify(ctx, req.Fingerprint, req.Yes, Shell);
    if (!v) return Fail(v.error());
    r.Devices.push_back(infoOf(*v));
    return r;
  }
  if (command == "role") {
    if (auto s = store->SetRole(req.ID, req.Role, Shell, req.Fingerprint); !s) return Fail(s.error());
    return r;
  }
  if (command == "revoke") {
    Revoked rv = store->Revoke(req.ID, Shell);
    // With nothing removed, an error fails the command and no error gives an empty reply. Once
    // something is removed, the lists are sent even if an error followed, so the user learns what
    // is already gone.
    if (rv.Removed.empty()) {
      if (rv.Err) return Fail(rv.Err);
      return r;
    }
    r.Revoked = reply::Revoked{infosOf(rv.Removed), infosOf(rv.Others)};
    if (rv.Err) r.Error = rv.Err.Text();
    return r;
  }
  if (command == "notices") {
    // Reading does not mark notices as seen; the "seen" command does that by id.
    for (auto& n : store->Notices())
      if (!n.Seen) r.Notices.push_back(std::move(n));
    if (Error e = store->Err()) r.Error = e.Text();
    return r;
  }
  if (command == "seen") {
    if (auto s = store->SeeNotices(req.IDs); !s) return Fail(s.error());
    return r;
  }
  if (command == "email-pairing") {
    // Only turning it on falls under the terminal rule; "off" passes from anywhere. An empty value
    // changes nothing and just asks, and any other text is an error.
    if (req.EmailPairing == "on") {
      if (here(req.PID)) {
        refused("email_pairing");
        return Fail(said(EmailHere));
      }
      if (auto s = store->SetEmailPairing(true, Shell); !s) return Fail(s.error());
    } else if (req.EmailPairing == "off") {
      if (auto s = store->SetEmailPairing(false, Shell); !s) return Fail(s.error());
    } else if (!req.EmailPairing.empty()) {
      return Fail(said(EmailOnOrOff));
    }
    // Read back from the store, so the reply shows the setting in force after a change as well as
    // for a plain question.
    r.EmailPairing = store->EmailPairing();
    return r;
  }
  if (command == "desktops" || command == "remove" || command == "join-code" || command == "delete-account") {
    if (command == "join-code" && here(req.PID)) return Fail(said(JoinHere));
    if (!desktops) return Fail(said(NoHost));
    return desktopsDo(ctx, command, req);
  }
  return Fail(said(NoSuchCommand));
}

http::Handler Control::Handler(std::string token) {
  // The handler keeps a pointer to this Control, which must outlive it.
  return [this, token = std::move(token)](http::Request& req) -> http::Response {
    // Browsers send an Origin header with a POST, so a web page is turned away even if it has the
    // token. This comes before the method and body checks, so a caller without the token gets 403
    // whatever it sends.
    if (!req.header.Get("Origin").empty() || !hostcall::HasBearer(req, token))
      return http::ErrorResponse(403, "forbidden");
    if (req.method != "POST") return http::ErrorResponse(400, "bad request");
    auto body = req.ReadBody(ControlBodyMost);
    if (!body || body->empty()) return http::ErrorResponse(400, "bad request");
    auto request = json::Decode<Request>(*body);
    if (!request) return http::ErrorResponse(400, "bad request");
    std::string_view path(req.path);
    constexpr std::string_view Prefix = "/api/remote/";
    // A path without the prefix gives an empty command, which run answers with "no such command".
    std::string command(path.starts_with(Prefix) ? path.substr(Prefix.size()) : std::string_view());

    // Who asks is the process at the other end of the connection, whatever pid
    // the request states: a session in a host terminal that read the token must
    // not get a pairing link by naming another process.
    Peers peers = [remote = req.remote, near = listening](const std::vector<pid_t>* among) -> std::vector<pid_t> {
      auto hp = http::SplitHostPort(remote);
      uint16_t port = 0, ourPort = 0;
      if (!hp || !proctree::procfs::Number(std::string_view(hp->port), port)) return {};
      // With the host's own address known, the connection is matched by both of its ends;
      // otherwise only the far end is used.
      if (auto ours = http::SplitHostPort(near); ours && proctree::procfs::Number(std::string_view(ours->port), ourPort))
        return proctree::procfs::TCPPeersTo(hp->host, port, ours->host, ourPort, among);
      return proctree::procfs::TCPPeers(hp->host, port, 0, among);
    };

    // The command finishes even when its client goes away.
    auto done = run(base::WithoutCancel(req.ctx), command, *request, peers);
    // A command that fails is still answered with 200 and its error text; 400 and 403 are for
    // requests that never reached run.
    Reply out;
    if (done) out = std::move(*done);
    else out.Error = done.error().Text();
    http::Response r;
    r.status = 200;
    r.header.Set("Content-Type", "application/json");
    // Replies can hold pairing links and join codes, which must not stay in a cache.
    r.header.Set("Cache-Control", "no-store");
    r.body = json::Encode(out) + "\n";
    return r;
  };
}

}  // namespace qm::trust
