// "quillmere remote": remote access, the paired devices and the relay account from
// a terminal. Every sub-command is calls of one operation whose other side is the
// trust store's dispatcher: over the running host's "/api/remote/", or in this
// process under the host lock when no host runs. The command asks, prints, and
// refuses a few things before it asks.
#include "cmd/quillmere/remote.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "cmd/quillmere/commands.hpp"
#include "host/secure/identity.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/cli/cli.hpp"
#include "lib/http/client.hpp"
#include "lib/qrcode/qrcode.hpp"
#include "lib/state/state.hpp"

namespace qm::quillmere {

using base::Quote;
using base::Sprintf;
using trust::Reply;
using trust::Request;

namespace {

// Carries one remote sub-command from its arguments to an exit code. RunRemote parses, refuses
// what it must, and only then asks for a Reach, which holds the function that performs commands
// and the one that cleans up. It puts the first into a remoteCmd with the streams and picks the
// sub-command's function by name. Those functions talk to the trust store through remoteCmd and
// hand errors back as a Status, which RunRemote prints before it closes the Reach. The table in
// groups() feeds both the usage text and the list of accepted names.
constexpr size_t ReplyMost = 4u << 20;

// Splits at spaces; a run of them counts as one gap, and leading or trailing ones give no empty
// word.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}


struct entry {
  // The first word must be the command's name, because commandNames() takes it from here.
  const char* synopsis;
  const char* description;
};
struct group {
  const char* name;
  std::vector<entry> entries;
};

// An entry added here is at once accepted by RunRemote as a command. The last branch there runs
// deleteAccount for whatever no earlier branch matched, so a new name needs its own branch before
// that one.
const std::vector<group>& groups() {
  static const std::vector<group> g{
      {"Remote access",
       {{"enable [--relay <url>] [--client-origin <url>]",
         "turn remote access on; a join code or invite is read from QUILLMERE_REMOTE_JOIN or QUILLMERE_REMOTE_INVITE"},
        {"disable", "turn it off; paired devices are kept"},
        {"status", "say whether it is on, and show the remote page to open on a phone"}}},
      {"Devices",
       {{"pair", "show a one-time link and QR code that pairs one device"},
        {"verify [<device>]", "compare a new device's safety code, and verify it as Watch or refuse it"},
        {"role <device> owner|watch", "make a device an Owner, or Watch"},
        {"revoke <device>", "revoke a device, and choose which of those it added to revoke too"},
        {"list", "list the paired devices"},
        {"notices [--seen]", "list recent device changes"},
        {"email-pairing [on|off]",
         "say or set whether a device can pair by an emailed link, as Watch; on by default"}}},
      {"Account",
       {{"desktops", "list the desktops on the relay account"},
        {"remove [<desktop>]", "remove a desktop from the account, this one if none is named; what it added stays"},
        {"join-code", "make a one-time code that adds another desktop to this account"},
        {"delete-account", "delete the relay account and remove every desktop from it"}}},
  };
  return g;
}

// Both are counted in bytes: descriptions start after 29 of them, and lines wrap so as not to pass
// 78.
constexpr size_t DescColumn = 29, LineMost = 78;

// The usage text without its exit-code line, which the help printer adds.
std::string usageBody() {
  std::string u = "usage: quillmere remote <command>\n\n";
  bool first = true;
  for (const auto& g : groups()) {
    if (!first) u += "\n";
    first = false;
    u += std::string(g.name) + ":\n";
    for (const auto& e : g.entries) {
      std::string line = "  " + std::string(e.synopsis);
      // The synopsis shares a line with its description if at least one space fits between them. "
      // role <device> owner|watch" is 27 long and gets 2 spaces; the enable synopsis is 48 with
      // its indent, so its description starts on the next line.
      if (line.size() + 1 > DescColumn) {
        u += line + "\n";
        line.assign(DescColumn, ' ');
      } else {
        line.append(DescColumn - line.size(), ' ');
      }
      // True while the line holds nothing of the description yet. Such a line takes the next word
      // without a space and whatever its length, so a very long word cannot produce empty lines.
      bool fresh = true;
      for (const auto& word : words(e.description)) {
        if (!fresh && line.size() + 1 + word.size() > LineMost) {
          u += line + "\n";
          line.assign(DescColumn, ' ');
          fresh = true;
        }
        if (!fresh) line += ' ';
        line += word;
        fresh = false;
      }
      u += line + "\n";
    }
  }
  u += "\nA <device> or <desktop> is its name or its id, as list and desktops show.\n"
       "verify and delete-account ask questions, so they need a terminal.\n";
  return u;
}

constexpr const char* EnableUsage =
    "usage: quillmere remote enable [--relay <url>] [--client-origin <url>]\n\nTurns remote access on. The flags are "
    "for a relay you host yourself.\n";
constexpr const char* NoticesUsage =
    "usage: quillmere remote notices [--seen]\n\nLists the devices paired, verified or made Owner that you have not "
    "seen.\n";

const std::vector<std::string>& commandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& g : groups())
      for (const auto& e : g.entries) n.push_back(words(e.synopsis).front());
    return n;
  }();
  return names;
}

// An unset variable and an empty one look the same to the callers, so an empty
// QUILLMERE_REMOTE_JOIN is no join code.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for the negative values a plain char can have.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- times, in the machine's zone ----

std::tm localOf(base::SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}
std::string clockText(base::SysTime t, bool seconds) {
  std::tm tm = localOf(t);
  char buf[16];
  std::strftime(buf, sizeof buf, seconds ? "%H:%M:%S" : "%H:%M", &tm);
  return buf;
}
// The month comes from a fixed table, so it stays English in any locale. The result has no year,
// as in "5 Mar 09:07".
std::string dayText(base::SysTime t) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localOf(t);
  return std::to_string(tm.tm_mday) + " " + Months[tm.tm_mon] + " " + clockText(t, false);
}
// Whole seconds as Go writes a duration: 45s, 2m5s, 1h0m7s.
std::string durationText(std::chrono::nanoseconds d) {
  // Rounds to the nearest second, so 59.6 s becomes 60 and prints as "1m0s". A negative span, as
  // when the two clocks disagree, prints as "0s".
  int64_t s = std::chrono::round<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  if (s == 0) return "0s";
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  // Minutes are written whenever there are hours, even if zero: 3607 s gives 1h, then 3607 / 60 %
  // 60 = 0m, then 7s.
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

// ---- the command's context ----

struct remoteCmd {
  std::istream& in;
  // Whether the input is a terminal. role and revoke look at it before they ask a question.
  bool interactive = false;
  // Whether the output is a terminal; it decides just whether QR codes are drawn.
  bool tty = false;
  std::ostream& out;
  RemoteDo call;
  const Ctx& ctx;

  Result<Reply> send(const std::string& command, const Request& r = {}) { return call(ctx, command, r); }

  // Yes only for "y" or "Y"; the end of the input is a no.
  bool ask(const std::string& question) {
    // The flush is needed because the question ends without a newline and would otherwise stay in
    // the buffer while the program waits.
    out << question << " [y/N] " << std::flush;
    std::string line;
    if (!std::getline(in, line)) return false;
    auto t = base::TrimSpace(line);
    return t == "y" || t == "Y";
  }

  // Prints two rows of four groups, indexes 0 to 3 and 4 to 7. A shorter code prints what it has,
  // and groups past the eighth are not shown.
  void showCode(const std::vector<std::string>& code) {
    auto join = [&](size_t from) {
      std::string s;
      for (size_t i = from; i < from + 4 && i < code.size(); i++) s += (i > from ? " " : "") + code[i];
      return s;
    };
    out << "  " << join(0) << "\n  " << join(4) << "\n";
  }

  // Draws nothing when the output is no terminal or the text cannot be encoded, and reports
  // neither. The callers therefore print the same text in words as well.
  void qr(const std::string& text) {
    if (!tty) return;
    if (auto lines = DrawQR(text)) {
      for (const auto& l : *lines) out << l << "\n";
    }
  }

  void listDevices(const std::vector<trust::reply::Info>& devices) {
    if (devices.empty()) {
      out << "No paired devices. To pair one: quillmere remote pair\n";
      return;
    }
    for (const auto& d : devices) {
      // Pending is tested first, so an unverified device shows as "not verified" whatever role it
      // carries.
      std::string state = d.Pending ? "not verified" : d.Role == "owner" ? "Owner" : "Watch";
      out << Sprintf("%s  %q  %s  added %s  last seen %s\n", d.ID, d.Name, state, dayText(d.AddedAt.t),
                     d.LastSeen.empty() ? std::string("never") : d.LastSeen);
    }
  }

  void printStatus(const std::optional<trust::RemoteStatus>& st) {
    // No status and a status that is off read the same to the user, but an error that came with
    // the status is still shown.
    if (!st || !st->Enabled) {
      out << "Remote access is off, or Quillmere is not running. To turn it on: quillmere remote enable\n";
      if (st && !st->Error.empty()) out << st->Error << "\n";
      return;
    }
    out << Sprintf("Remote access is on, %s to %s\n", st->Connected ? "connected" : "not connected", st->Relay);
    if (!st->Account.empty()) out << "account: " << st->Account << "\n";
    if (!st->Note.empty()) out << st->Note << "\n";
    if (!st->Error.empty()) out << st->Error << "\n";
    if (st->Refused) out << "The relay refused this desktop. Run quillmere remote disable, then quillmere remote enable.\n";
    if (!st->ClientOrigin.empty()) {
      out << "\n";
      qr(st->ClientOrigin);
      out << Sprintf("Scan to open the remote page on your phone, or open %s there. This only opens the page: to pair "
                     "the phone, run quillmere remote pair.\n",
                     st->ClientOrigin);
    }
  }

  // The first device by exact id or by name whatever its case.
  Result<trust::reply::Info> findDevice(const std::string& text) {
    // Fetches a fresh list and returns a copy of the match, so callers go on with the device's id
    // whatever the user typed.
    auto list = send("list");
    if (!list) return Fail(list.error());
    for (const auto& d : list->Devices)
      if (d.ID == text || lower(d.Name) == lower(text)) return d;
    // Printed before the failure because both messages below speak of the names or ids "listed
    // above".
    listDevices(list->Devices);
    if (text.empty()) return Fail(base::New("say which device, by the name or id listed above"));
    return Fail(base::New(Sprintf("there is no device %q. Use a name or id listed above", text)));
  }
};

// ---- the sub-commands ----

Status enable(remoteCmd& c, const Request& req) {
  auto r = c.send("enable", req);
  if (!r) return Fail(r.error());
  std::optional<trust::RemoteStatus> st = r->Status;
  // Kept from the first reply, because the status replies polled later replace st and the note is
  // put back at the end.
  std::string note = st ? st->Note : "";
  // Verify is set while the relay still waits for the user to confirm an email address. The
  // command then stays here until a status comes without it.
  if (st && st->Verify) {
    const auto& v = *st->Verify;
    c.out << Sprintf("This relay needs a verified email address to create an account.\n\n  1. Open %s and enter your "
                     "email address.\n  2. Open the link the relay emails you.\n  3. Enter this confirmation code on "
                     "the page that opens: %s\n\nWaiting until %s. Press Ctrl+C to cancel.\n",
                     v.URL, v.MatchCode, clockText(v.Expires.t, false))
          << std::flush;
    for (;;) {
      if (!c.ctx.Sleep(std::chrono::seconds(2))) {
        // The command's own context has ended by now, so a call on it could not go through. The
        // disable runs on a context cut off from that cancel, with five seconds of its own, and
        // its result is ignored because the command fails either way.
        auto [quiet, stop] = base::WithTimeout(base::WithoutCancel(c.ctx), std::chrono::seconds(5));
        (void)c.call(quiet, "disable", {});
        stop();
        return Fail(base::New("cancelled; nothing was registered"));
      }
      auto s = c.send("status");
      if (!s) return Fail(s.error());
      st = s->Status;
      // A reply without a status keeps the loop going, so st is known to be set when it is read
      // below.
      if (st && !st->Verify) break;
    }
    if (!st->Enabled) {
      if (!st->Error.empty()) return Fail(base::New(st->Error));
      return Fail(base::New("the registration ended without an account"));
    }
    c.out << "Email verified.\n";
  }
  // Settle: up to five seconds for the relay connection to come up.
  for (int i = 0; i < 20 && st && st->Enabled && !st->Connected && st->Error.empty(); i++) {
    // Twenty rounds of 250 ms make the five seconds. A cancel or a failed poll here is no error:
    // remote access is already on, and the last good status is printed.
    if (!c.ctx.Sleep(std::chrono::milliseconds(250))) break;
    auto s = c.send("status");
    if (!s || !s->Status || !s->Status->Enabled) break;
    // A later status may come without the account name; the one already known is then carried
    // over.
    std::string account = st->Account;
    st = s->Status;
    if (st->Account.empty()) st->Account = account;
    st->Note = note;
  }
  c.printStatus(st);
  return {};
}

Status pair(remoteCmd& c, const Request& req) {
  auto r = c.send("pair", req);
  if (!r) return Fail(r.error());
  std::string url = r->Link ? r->Link->URL : "";
  c.qr(url);
  c.out << Sprintf("Scan the code, or open this link, on your phone or laptop. It works once and expires in 10 "
                   "minutes.\n\n%s\n\nThen run quillmere remote verify to compare its safety code.\n",
                   url);
  return {};
}

Status verify(remoteCmd& c, const std::string& which) {
  auto r = c.send("pending");
  if (!r) return Fail(r.error());
  std::vector<trust::reply::Pending> kept;
  // With no device named every waiting one is kept; otherwise the id must match exactly and the
  // name in any case.
  for (const auto& p : r->Pending)
    if (which.empty() || p.ID == which || lower(p.Name) == lower(which)) kept.push_back(p);
  if (kept.empty()) return Fail(base::New(std::string(trust::NonePending) + ". Pair one first: quillmere remote pair"));
  // The command does not choose among several, since the user would not know whose safety code is
  // being compared.
  if (kept.size() > 1) {
    for (const auto& p : kept) c.out << Sprintf("waiting: %q (%s)\n", p.Name, p.ID);
    return Fail(base::New("more than one device is waiting. Say which: quillmere remote verify <device>"));
  }
  const auto& p = kept.front();
  c.out << Sprintf("%q, paired %s (%s ago)\nSafety code\n", p.Name, clockText(p.AddedAt.t, true),
                   durationText(base::SysTime::clock::now() - p.AddedAt.t));
  c.showCode(p.SafetyCode);
  bool yes = c.ask("Does the device show the same code?");
  // The answer is sent for a no as well, since that is what gets the device refused and removed.
  // The fingerprint ties the answer to the device whose code was on the screen, rather than to a
  // name that another may share.
  auto v = c.send("verify", {.Fingerprint = p.Fingerprint, .Yes = yes});
  if (!v) return Fail(v.error());
  // A no ends in a failure although the request went through, so scripts and the user see that no
  // device was verified.
  if (!yes)
    return Fail(base::New(Sprintf("%s was refused and removed. If it was yours, pair it again with quillmere remote pair",
                                  p.Name)));
  c.out << Sprintf("%s is verified, as Watch: it can see your sessions. To make it an Owner: quillmere remote role %q "
                   "owner\n",
                   p.Name, p.Name);
  return {};
}

Status role(remoteCmd& c, const std::string& which, const std::string& given) {
  std::string role = lower(given);
  // Checked before the first request, so a mistyped role costs no call to the host.
  if (role != "owner" && role != "watch") return Fail(base::New(Sprintf("the role is owner or watch, not %q", given)));
  auto d = c.findDevice(which);
  if (!d) return Fail(d.error());
  Request req{.ID = d->ID, .Role = role};
  if (role == "owner" && d->NeedsCode) {
    // Tested here and not in RunRemote, because whether a code must be compared is known only once
    // the device has been found. Making a device Watch asks nothing.
    if (!c.interactive)
      return Fail(base::New("a device paired by email becomes an Owner only after you compare its safety code, which "
                            "needs a terminal. Run this in a terminal"));
    if (!d->SafetyCode || d->SafetyCode->size() != 8)
      return Fail(base::New("the safety code could not be shown. Run this on the desktop itself"));
    c.out << Sprintf("%q paired by email. Compare the safety code it shows with this one:\n", d->Name);
    c.showCode(*d->SafetyCode);
    // Unlike in verify, a no sends nothing: the device stays paired in its present role.
    if (!c.ask("Does the device show the same code?")) return Fail(base::New(Sprintf("%s stays Watch", d->Name)));
    // Filled in only after a yes, so a request for a device that needs the code carries the
    // fingerprint just when the user has compared it.
    req.Fingerprint = d->Fingerprint;
  }
  auto r = c.send("role", req);
  if (!r) return Fail(r.error());
  c.out << Sprintf("%s is now %s.\n", d->Name, role == "owner" ? "an Owner" : "Watch");
  return {};
}

// Revokes one device and prints every device the reply says was removed, which can be more than
// the one asked for. It returns the others that the caller may want to offer for revoking.
Result<std::vector<trust::reply::Info>> revokeOne(remoteCmd& c, const std::string& id) {
  auto r = c.send("revoke", {.ID = id});
  if (!r) return Fail(r.error());
  if (!r->Revoked) return std::vector<trust::reply::Info>{};
  for (const auto& d : r->Revoked->Removed) c.out << Sprintf("Revoked %q\n", d.Name);
  return r->Revoked->Others;
}

Status revoke(remoteCmd& c, const std::string& which) {
  auto d = c.findDevice(which);
  if (!d) return Fail(d.error());
  auto others = revokeOne(c, d->ID);
  if (!others) return Fail(others.error());
  if (!others->empty()) {
    c.out << Sprintf("\nAdded, verified or made Owner since %s first connected:\n", d->Name);
    c.listDevices(*others);
    if (!c.interactive) {
      c.out << "Revoke any you do not trust with: quillmere remote revoke <device>\n";
    } else {
      for (const auto& o : *others) {
        if (!c.ask(Sprintf("Revoke %q too?", o.Name))) continue;
        // Asks for the list again after each yes, because an earlier revoke in this loop may have
        // taken this device with it. If so it is passed over instead of failing on an id that is
        // gone.
        auto list = c.send("list");
        if (!list) return Fail(list.error());
        bool there = false;
        for (const auto& l : list->Devices) there = there || l.ID == o.ID;
        if (!there) continue;
        // The further devices this returns are not offered, so there is one round of questions,
        // over the list shown above.
        if (auto more = revokeOne(c, o.ID); !more) return Fail(more.error());
      }
    }
  }
  c.out << "\nSessions and processes it started keep running, and what it did is not undone.\n";
  return {};
}

Status notices(remoteCmd& c, bool seen) {
  auto r = c.send("notices");
  if (!r) return Fail(r.error());
  // Needed just to turn the id in By into a name; a device no longer listed is shown by that id.
  auto list = c.send("list");
  if (!list) return Fail(list.error());
  if (r->Notices.empty()) {
    c.out << "No new notices.\n";
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& n : r->Notices) {
    std::string by = n.By;
    for (const auto& d : list->Devices)
      if (d.ID == n.By) by = d.Name;
    c.out << NoticeText(n, by) << "\n";
    ids.push_back(n.ID);
  }
  // Marks the very ids printed above, and only after printing, so a notice that arrives in between
  // stays unseen.
  if (seen)
    if (auto s = c.send("seen", {.IDs = ids}); !s) return Fail(s.error());
  return {};
}

Status emailPairing(remoteCmd& c, const std::string& given, int64_t pid) {
  // An empty value is a question and goes out by the same command. The text below follows the
  // setting in the reply and not what was asked for, and a missing value reads as off.
  std::string v = lower(given);
  if (!v.empty() && v != "on" && v != "off")
    return Fail(base::New(Sprintf("email-pairing takes on or off, not %q", given)));
  auto r = c.send("email-pairing", {.PID = pid, .EmailPairing = v});
  if (!r) return Fail(r.error());
  if (r->EmailPairing.value_or(false))
    c.out << "Pairing by email is on. A device can pair with this desktop, as Watch, by a link emailed to the "
             "account's address.\n";
  else
    c.out << "Pairing by email is off. Devices pair with this desktop by the link from quillmere remote pair.\n";
  return {};
}

Status desktops(remoteCmd& c) {
  auto r = c.send("desktops");
  if (!r) return Fail(r.error());
  for (const auto& d : r->Desktops) {
    std::string name = Quote(d.Name) + (d.Self ? " (this desktop)" : "");
    // Tested in this order so that an online desktop shows no time, and a zero time reads "never
    // seen" instead of as a date.
    std::string seen = d.Online ? "online" : d.LastSeen.Zero() ? "never seen" : "last seen " + dayText(d.LastSeen.t);
    c.out << Sprintf("%s  %s  %s\n", d.ID, name, seen);
  }
  return {};
}

Status remove(remoteCmd& c, const std::string& which) {
  // Sent without Yes, this only looks up which desktop is meant; the removal is the second
  // request, after the question.
  auto r = c.send("remove", {.ID = which});
  if (!r) return Fail(r.error());
  if (r->Desktops.size() != 1)
    return Fail(base::New(
        Sprintf("there is no desktop %q on the account. Run quillmere remote desktops for their names", which)));
  const auto& d = r->Desktops.front();
  std::string q = d.Self ? Sprintf("Remove this desktop (%q) from the account? Remote access turns off and its relay "
                                   "sign-in is deleted. Paired devices are kept.",
                                   d.Name)
                         : Sprintf("Remove %q from the account? The devices and desktops it added stay.", d.Name);
  // There is no terminal check for this command. Input that has already ended counts as a no, so a
  // script without an answer removes nothing.
  if (!c.ask(q)) {
    c.out << "Nothing was removed.\n";
    return {};
  }
  // Uses the id from the lookup and not the user's text, so the desktop removed is the one named
  // in the question.
  auto done = c.send("remove", {.Yes = true, .ID = d.ID});
  if (!done) return Fail(done.error());
  if (done->Left)
    c.out << "This desktop is off the account and remote access is off. Paired devices are kept. To join an account "
             "again: quillmere remote enable\n";
  else
    c.out << Sprintf("Removed %q from the account.\n", d.Name);
  return {};
}

Status joinCode(remoteCmd& c, int64_t pid) {
  auto r = c.send("join-code", {.PID = pid});
  if (!r) return Fail(r.error());
  if (!r->JoinCode) return Fail(base::New("Quillmere made no join code. Run quillmere remote join-code again"));
  const auto& j = *r->JoinCode;
  c.out << Sprintf("Join code %s. It works once and expires at %s.\n\n", j.Code, clockText(j.Expires.t, false));
  c.qr(j.Code);
  // The code is handed over as a variable because enable reads it from the environment and has no
  // flag for it.
  c.out << Sprintf("On the other desktop, run:\n\n  %s\n\nor enter the code in Settings > Remote and account before "
                   "turning remote access on.\n",
                   "QUILLMERE_REMOTE_JOIN=" + j.Code + " quillmere remote enable");
  return {};
}

std::string desktopsText(int64_t n) { return n == 1 ? "1 desktop" : std::to_string(n) + " desktops"; }

Status deleteAccount(remoteCmd& c) {
  // Without Yes the reply says what the account holds. If that part is missing the command stops,
  // because the user could not be told what would be lost.
  auto r = c.send("delete-account");
  if (!r) return Fail(r.error());
  if (!r->Deletable)
    return Fail(base::New(
        "Quillmere did not say what the account holds, so nothing was deleted. Run quillmere remote delete-account "
        "again"));
  c.out << DeleteAccountText(*r->Deletable) << "\n";
  c.out << "Type delete to delete the account: " << std::flush;
  std::string line;
  // Needs the whole word in lower case, with spaces around it allowed; the end of the input or any
  // other text leaves the account alone.
  if (!std::getline(c.in, line) || base::TrimSpace(line) != "delete") {
    c.out << "Nothing was deleted.\n";
    return {};
  }
  auto done = c.send("delete-account", {.Yes = true, .Confirm = "delete"});
  if (!done) return Fail(done.error());
  c.out << Sprintf("The account is deleted, with %s. Remote access is off on this desktop, and paired devices are "
                   "kept. To use remote access again: quillmere remote enable\n",
                   desktopsText(done->Deleted));
  return {};
}

// ---- reaching the host ----

RemoteDo overHTTP(const state::HostInfo& h) {
  // The address and token are copied into the function, because the HostInfo is a local of
  // ReachHost and is gone when the function is called.
  return [addr = h.Addr, token = h.Token](const Ctx& ctx, const std::string& command, const Request& req) -> Result<Reply> {
    http::ClientRequest q;
    q.method = "POST";
    q.url = "http://" + addr + "/api/remote/" + command;
    q.header.Set("Authorization", "Bearer " + token);
    q.header.Set("Content-Type", "application/json");
    q.body = json::Encode(req);
    q.timeout = std::chrono::seconds(60);
    // Limits the reply to 4 MiB.
    q.max_body = ReplyMost;
    auto a = http::Do(ctx, q);
    if (!a) return Fail(base::New("the running host did not answer. Run quillmere doctor to check it"));
    if (a->status != 200)
      return Fail(base::New(
          Sprintf("the running host refused the command (%s). Run quillmere doctor to check it", a->status_line)));
    auto r = json::Decode<Reply>(a->body);
    if (!r) return Fail(r.error());
    // A refusal by the trust store comes inside a reply with status 200, so the status check above
    // does not catch it. Its text becomes the error the user sees.
    if (!r->Error.empty()) return Fail(base::New(r->Error));
    return r;
  };
}

}  // namespace

std::string RemoteUsage() {
  std::ostringstream o;
  cli::printHelp(o, nullptr, usageBody());
  return o.str();
}

Result<std::vector<std::string>> DrawQR(std::string_view text) {
  auto rows = qrcode::Rows(text);
  if (!rows) return Fail(rows.error());
  // The empty margin of four modules that the QR standard asks for on each side. The smallest
  // code, 21 modules wide, becomes 29 columns and 15 lines.
  constexpr size_t Quiet = 4;
  const size_t n = rows->size(), side = n + 2 * Quiet;
  // Takes coordinates that include the margin and counts everything outside the code as light.
  auto light = [&](size_t r, size_t c) {
    if (r < Quiet || c < Quiet || r >= n + Quiet || c >= n + Quiet) return true;
    return (*rows)[r - Quiet][c - Quiet] != '1';
  };
  std::vector<std::string> out;
  for (size_t r = 0; r < side; r += 2) {
    std::string line;
    for (size_t c = 0; c < side; c++) {
      // One character covers two rows of modules. QR codes have an odd width, so side is odd too
      // and the last line has no lower row; it counts as light.
      bool up = light(r, c), down = r + 1 >= side || light(r + 1, c);
      // Light modules are drawn and dark ones left blank, which suits light text on a dark
      // background. Light above dark, for example, gives the upper half block.
      line += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// The notice holds an id for who did it, so the caller passes by already turned into a name. A
// "verified" notice reads: 5 Mar 09:07: "Phone" was verified (by Laptop).
std::string NoticeText(const trust::Notice& n, const std::string& by) {
  std::string phrase = n.Kind == "pending"    ? "paired and is waiting"
                       : n.Kind == "verified" ? "was verified"
                       : n.Kind == "role"     ? "was made an Owner"
                       : n.Kind == "email"    ? "was added by email"
                                              : "";
  return Sprintf("%s: %q %s (by %s)", dayText(n.At.t), n.Device, phrase, by);
}

std::string DeleteAccountText(const trust::reply::Deletable& d) {
  std::string who = "The relay account" + (d.Email.empty() ? std::string() : " for " + d.Email);
  return Sprintf("%s is deleted, with its %s, this desktop included. Remote access turns off on each of them, and no "
                 "device can reach them through the relay until they join an account again. Paired devices are "
                 "kept. This cannot be undone.",
                 who, desktopsText(d.Desktops));
}

// Returns the reason for a refusal, or nothing when the command may go on. elsewhere means that
// enable was given a relay, a client origin or a join code; emailOn that pairing by email is being
// switched on.
std::optional<std::string> RefuseHere(const std::string& cmd, bool seen, bool elsewhere, bool emailOn) {
  // What is absent here still runs inside Claude Code: disable, status, revoke, list, desktops,
  // notices without --seen, a plain enable, and asking about email pairing or switching it off.
  bool grants = cmd == "pair" || cmd == "role" || cmd == "remove" || cmd == "verify" || cmd == "join-code" ||
                cmd == "delete-account" || (cmd == "notices" && seen) || (cmd == "enable" && elsewhere) ||
                (cmd == "email-pairing" && emailOn);
  if (grants)
    for (const char* v : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"})
      if (!env(v).empty())
        return Sprintf("remote %s does not run inside Claude Code (%s is set), so that a session cannot grant access. "
                       "Run it in a terminal of your own",
                       cmd, v);
  // Quillmere's own terminals are held to a shorter list: verify, role, remove and the account
  // commands pass here although they are refused above.
  if (env("QUILLMERE_IDE_TERMINAL").empty()) return std::nullopt;
  if (cmd == "pair")
    return "pairing links are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or over "
           "SSH, or pair from Settings";
  if (cmd == "email-pairing" && emailOn)
    return "pairing by email is not turned on from Quillmere's terminals. Run this in a terminal outside Quillmere or "
           "over SSH, or turn it on in Settings";
  if (cmd == "enable" && elsewhere)
    return "remote access is not pointed at a relay, a client origin or another account from Quillmere's terminals. "
           "Run this in a terminal outside Quillmere or over SSH, or turn it on in Settings";
  return std::nullopt;
}

Result<Reach> ReachHost() {
  auto dir = state::Dir();
  if (!dir) return Fail(dir.error());
  // Trying to take the lock is also the test for a running host, so no host can start between the
  // test and the use of the store.
  auto lock = state::LockHost(*dir);
  if (!lock) {
    // Only this error means that a host is there to ask. Other failures to lock are reported as
    // they are.
    if (!base::Is(lock.error(), state::ErrAlreadyRunning())) return Fail(lock.error());
    auto h = state::ReadHost(*dir);
    if (!h) return Fail(base::New("Quillmere is starting or stopping. Try again in a moment"));
    // The close function does nothing, since this path holds neither a lock nor a store.
    return Reach{overHTTP(*h), [] {}};
  }
  // No host: the store in this process, under the lock, with no relay.
  struct inProcess {
    state::HostLock lock;
    std::unique_ptr<trust::Store> store;
    trust::Control control;
  };
  // Shared by the call and the close function, so the lock and the store live as long as either of
  // them. The control's plain pointer to the store stays good for the same reason.
  auto p = std::make_shared<inProcess>();
  p->lock = std::move(*lock);
  p->store = trust::Store::Open({.dir = *dir, .machine = {}});
  p->control.store = p->store.get();
  p->control.identity = [d = *dir]() -> Result<secure::PublicKeys> {
    auto id = secure::LoadHostIdentity(d);
    if (!id) return Fail(id.error());
    return id->Public();
  };
  RemoteDo call = [p](const Ctx& ctx, const std::string& command, const Request& req) {
    return p->control.Do(ctx, command, req);
  };
  // The store closes before the lock is released, so a host that starts right then does not open
  // it while it is still in use here.
  return Reach{std::move(call), [p] {
                 p->store->Close();
                 p->lock.Release();
               }};
}

// The checks come in a fixed order: name, flags, arguments, refusals, terminal. All of them
// precede reach(), so a command that is turned down takes no lock and sends nothing to the host.
int RunRemote(const Ctx& ctx, const Args& args, Streams s, const std::function<Result<Reach>()>& reach,
              std::optional<Terminals> terminals) {
  // A stream counts as a terminal only if it is the process's own. Other streams passed in are
  // not, even when the program was started from a terminal.
  if (!terminals)
    terminals = Terminals{&s.in == &std::cin && cli::terminalFile(STDIN_FILENO),
                          &s.out == &std::cout && cli::terminalFile(STDOUT_FILENO)};
  const std::string usage = usageBody();
  // Help that was not asked for goes to the error output with a failing code; help that was asked
  // for goes to the output and succeeds.
  if (args.empty()) {
    cli::printHelp(s.err, nullptr, usage);
    return cli::NotUnderstood;
  }
  const std::string& cmd = args[0];
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    cli::printHelp(s.out, nullptr, usage);
    return cli::Done;
  }
  const auto& names = commandNames();
  if (std::find(names.begin(), names.end(), cmd) == names.end()) {
    s.err << Sprintf("quillmere: there is no remote command %q. Run quillmere remote -h for the list.\n", cmd);
    return cli::NotUnderstood;
  }
  const std::string ownUsage = cmd == "enable" ? EnableUsage : cmd == "notices" ? NoticesUsage : usage;
  auto fs = cli::flags("remote " + cmd, ownUsage, s.err);
  // These stay null for commands that do not have the flag, so each use below tests the pointer or
  // the command first.
  std::string* relay = nullptr;
  std::string* origin = nullptr;
  bool* seen = nullptr;
  if (cmd == "enable") {
    relay = &fs->String("relay", "", "the relay's `url`, when you host your own");
    origin = &fs->String("client-origin", "", "the `url` the remote page is served from, when you host your own");
  }
  if (cmd == "notices") seen = &fs->Bool("seen", false, "mark the notices shown as seen");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const cli::FlagSet* shown = (cmd == "enable" || cmd == "notices") ? fs.get() : nullptr;
  // Comes before Parse, so that a request for help is answered and not treated as a bad flag.
  if (cli::help(rest, s.out, shown, ownUsage)) return cli::Done;
  if (!fs->Parse(rest)) return cli::NotUnderstood;
  const auto& pos = fs->Args();
  // The most arguments the command takes. role needs exactly two and is checked apart. For "list
  // x" most is 0, so pos[0], the first one too many, is named in the message.
  size_t most = (cmd == "verify" || cmd == "revoke" || cmd == "remove" || cmd == "email-pairing") ? 1 : 0;
  if (cmd == "role" && pos.size() != 2)
    return cli::sayUsage(s.err, "role takes a device and a role: quillmere remote role <device> owner|watch", "remote");
  if (cmd != "role" && pos.size() > most)
    return cli::sayUsage(s.err, Sprintf("%s takes no argument %q", cmd, pos[most]), "remote");
  std::string arg = pos.empty() ? "" : pos[0];

  std::string join = env("QUILLMERE_REMOTE_JOIN");
  bool elsewhere = (relay && fs->Given("relay")) || (origin && fs->Given("client-origin")) || !join.empty();
  // The argument is lowered here just as emailPairing does it; otherwise "ON" would get past this
  // check and still switch the setting on.
  if (auto no = RefuseHere(cmd, seen && *seen, elsewhere, cmd == "email-pairing" && lower(arg) == "on"))
    return cli::sayError(s.err, base::New(*no));
  bool interactive = terminals->in;
  // These two cannot finish without an answer. role asks only for some devices and revoke can do
  // without, so they decide for themselves.
  if ((cmd == "verify" || cmd == "delete-account") && !interactive)
    return cli::sayError(s.err, base::New(Sprintf("remote %s asks you a question, so it needs a terminal, not a pipe "
                                                  "or a script. Run it in a terminal",
                                                  cmd)));
  auto reached = reach();
  if (!reached) return cli::sayError(s.err, reached.error());
  // The values are matched to the members by position, so this order must follow the struct's.
  remoteCmd c{s.in, interactive, terminals->out, s.out, reached->call, ctx};
  const int64_t pid = ::getpid();
  // Starts as success; the branches written out below change it only when their request fails.
  Status done;
  if (cmd == "enable")
    done = enable(c, {.Relay = *relay, .ClientOrigin = *origin, .Join = join,
                      .Invite = env("QUILLMERE_REMOTE_INVITE"), .PID = pid});
  else if (cmd == "disable") {
    auto r = c.send("disable");
    if (r) s.out << "Remote access is off. Paired devices are kept.\n";
    else done = Fail(r.error());
  } else if (cmd == "status") {
    auto r = c.send("status");
    if (r) c.printStatus(r->Status);
    else done = Fail(r.error());
  } else if (cmd == "pair") done = pair(c, {.PID = pid});
  else if (cmd == "verify") done = verify(c, arg);
  else if (cmd == "role") done = role(c, pos[0], pos[1]);
  else if (cmd == "revoke") done = revoke(c, arg);
  else if (cmd == "list") {
    auto r = c.send("list");
    if (r) c.listDevices(r->Devices);
    else done = Fail(r.error());
  } else if (cmd == "notices") done = notices(c, *seen);
  else if (cmd == "email-pairing") done = emailPairing(c, arg, pid);
  else if (cmd == "desktops") done = desktops(c);
  else if (cmd == "remove") done = remove(c, arg);
  else if (cmd == "join-code") done = joinCode(c, pid);
  else done = deleteAccount(c);
  // Pushes out what the command printed, such as a device list, before the error that refers to it
  // goes to the other stream.
  s.out.flush();
  int code = cli::Done;
  if (!done) code = cli::sayError(s.err, done.error());
  // Runs after a failed command too. There is no return between reach() and this line, and a new
  // one would skip closing the store and releasing the lock.
  reached->close();
  return code;
}

// Passes no Terminals, so RunRemote looks at the real streams itself.
int remote(const Ctx& ctx, const Args& args, Streams s) { return RunRemote(ctx, args, s, ReachHost); }

}  // namespace qm::quillmere
