/*
 * Builds a health report by turning the state of several sources into lines of ok, warn or fail,
 * each with an optional fix. Checks makes a list from the sources that are present, and runWith
 * starts those checks as tasks under one shared deadline, then collects their answers in list
 * order. Checks of kind Files share one task and run one after another; the rest get a task of
 * their own. Tasks and collector meet only in shared slots, so a check that has not answered in
 * time is replaced by a warning and does not hold up the report. Examine then redacts each detail
 * and fix and shortens the home folder to ~, while run returns the lines as the checks wrote them.
 */
#include "host/doctor/doctor.hpp"

#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <optional>

#include "host/claude/program.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/quotemeta.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/guard.hpp"
#include "lib/redact/redact.hpp"

namespace qm::doctor {

using proto::DoctorCheck;
using Lines = std::vector<DoctorCheck>;
using base::Sprintf;

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// An empty fix means there is nothing to do, and Print then leaves out the second row.
DoctorCheck line(std::string name, std::string status, std::string detail, std::string fix = {}) {
  return DoctorCheck{std::move(name), std::move(status), std::move(detail), std::move(fix)};
}

// A check made of a name and a function, which is all each of the ten needs.
class FuncCheck final : public Check {
 public:
  FuncCheck(std::string name, std::function<Lines(const Ctx&)> f, Runs kind)
      : name_(std::move(name)), f_(std::move(f)), kind_(kind) {}
  std::string Name() const override { return name_; }
  Lines Run(const Ctx& ctx) override { return f_(ctx); }
  Runs Kind() const override { return kind_; }

 private:
  std::string name_;
  std::function<Lines(const Ctx&)> f_;
  Runs kind_;
};

// A null source and an unreadable project list both give an empty result. claudeLines then reports
// being signed out as a failure, since no project is known to have a key.
std::vector<std::string> keyedProjects(SavedKeys* keys) {
  std::vector<std::string> names;
  if (!keys) return names;
  auto list = keys->Projects();
  if (!list) return names;
  for (const auto& p : *list)
    if (keys->KeySaved(p.ID)) names.push_back(p.Name);
  return names;
}

// A missing program, an unreadable version and an old version each end the check with a single
// line. The sign-in line is added only after the version has passed.
Lines claudeLines(const Ctx& ctx, ClaudeCode& c, SavedKeys* keys) {
  const std::string name = "Claude Code";
  auto st = c.Claude(ctx);
  if (!st.Installed) return {line(name, "fail", "not found", claude::installHint())};
  if (st.Version.empty())
    return {line(name, "fail", "its version could not be read",
                 "Run claude --version in a terminal to see what is wrong, then reinstall Claude Code if it does "
                 "not answer.")};
  if (!claude::atLeast(st.Version, claude::MinVersion))
    return {line(name, "fail", Sprintf("%s is older than %s", st.Version, claude::tripleText(claude::MinVersion)),
                 "Run claude update, then check again.")};
  Lines out{line(name, "ok", st.Version)};
  const std::string signIn = "Claude sign-in";
  // SignedIn can be true, false or unset. Comparing an unset value with true gives false, so it
  // falls through to the API key test, and without a key the sign-in line is left out instead of
  // claiming the user is signed out.
  if (st.SignedIn == true) {
    out.push_back(line(signIn, "ok", "signed in"));
  } else if (st.APIKey) {
    out.push_back(line(signIn, "ok", "an API key is set"));
  } else if (!st.SignedIn.has_value()) {
  } else if (auto keyed = keyedProjects(keys); !keyed.empty()) {
    out.push_back(line(signIn, "warn",
                       "signed out; sessions start only in " + andList(keyed) + ", which have an API key saved",
                       "Run claude auth login in a terminal and sign in to start sessions in every project."));
  } else {
    out.push_back(line(signIn, "fail", "signed out", "Run claude auth login in a terminal and sign in."));
  }
  return out;
}

Lines gitLines(const Ctx& ctx, GitProgram& g) {
  auto v = g.GitVersion(ctx);
  if (!v) return {line("git", "fail", reason(v.error()), "Install git and make sure it is on PATH, then restart Quillmere.")};
  return {line("git", "ok", *v)};
}

// Running is tested first. Otherwise Other separates a port held by a different program, which the
// user has to free, from a host that is simply not started, which is only a warning.
Lines hostLines(const Ctx& ctx, HostFinder& h) {
  auto st = h.Host(ctx);
  if (st.Running) return {line("Host", "ok", Sprintf("running on port %d", st.Port))};
  if (st.Other)
    return {line("Host", "fail", Sprintf("another program is answering on port %d", st.Port),
                 "Close the program using that port, then start Quillmere.")};
  return {line("Host", "warn", "not running", "Run quillmere start, or open Quillmere.")};
}

// The first problem found, writing before privacy, decides the folder's own line. Files moved
// aside are a separate matter and can add a second line even when the first is ok.
Lines folderLines(Folder& f) {
  const std::string name = "Data folder", path = f.Path();
  Lines out;
  if (auto w = f.Writable(); !w) {
    out.push_back(line(name, "fail", Sprintf("%s cannot be written: %s", path, reason(w.error())),
                       "Give your user account full control of that folder, then restart Quillmere."));
  } else if (auto p = f.Private(); !p) {
    out.push_back(line(name, "warn", Sprintf("the permissions of %s could not be read: %s", path, reason(p.error())),
                       "Check that your user account owns that folder."));
  } else if (*p) {
    out.push_back(line(name, "ok", path));
  } else {
    out.push_back(line(name, "warn", "other users can open " + path, "Run chmod 700 on that folder."));
  }
  // An error here adds no line, the same as an empty list.
  if (auto aside = f.SetAside(); aside && !aside->empty()) {
    if (aside->size() == 1)
      out.push_back(line(name, "warn", "a file could not be read and was moved aside: " + aside->front(),
                         "Quillmere started without it. Open it if you need what it held, then delete it."));
    else
      out.push_back(line(name, "warn",
                         Sprintf("%d files could not be read and were moved aside: %s", aside->size(),
                                 joined(*aside, ", ")),
                         "Quillmere started without them. Open them if you need what they held, then delete them."));
  }
  return out;
}

Lines diskLines(Folder& f) {
  const std::string name = "Disk space", path = f.Path();
  auto free = f.Free();
  if (!free) return {line(name, "warn", "could not be read: " + reason(free.error()), "Check the drive that holds " + path + ".")};
  // The limits compare bytes, not the rounded text: below 1 GiB fails, 5 GiB and up is ok, and
  // between them warns. With 4.97 GiB free the line reads "5.0 GB free" and is still a warning.
  constexpr uint64_t GiB = uint64_t(1) << 30;
  std::string detail = Sprintf("%.1f GB", double(*free) / double(GiB)) + " free";
  std::string fix = "Free some space on the drive that holds " + path + ".";
  if (*free < GiB) return {line(name, "fail", detail, fix)};
  if (*free >= 5 * GiB) return {line(name, "ok", detail)};
  return {line(name, "warn", detail, fix)};
}

// Off is as good an answer as on; only a setting that cannot be read is a warning.
Lines loginLines(LoginItem& l) {
  const std::string name = "Start at sign-in";
  auto on = l.On();
  if (!on) return {line(name, "warn", "could not be read: " + reason(on.error()), "Run quillmere autostart on to set it again.")};
  return {line(name, "ok", *on ? "on" : "off")};
}

// The host part of an address ("wss://relay.example:443/x" gives "relay.example").
std::string hostPart(const std::string& addr) {
  // Without a scheme the address is returned whole, so "relay.example:443" keeps its port.
  auto scheme = addr.find("://");
  if (scheme == std::string::npos) return addr;
  std::string rest = addr.substr(scheme + 3);
  // The path, query and fragment go first, because an '@' or ':' in them would mislead the
  // searches below. When none is present the position is npos and substr keeps the whole string.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 host is bracketed and holds colons of its own, so it must be handled before the port
  // is cut at the last colon. "[::1]:443" has its bracket at 4 and gives the 3 characters "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string::npos ? rest : rest.substr(1, close - 1);
  }
  if (auto colon = rest.rfind(':'); colon != std::string::npos) rest = rest.substr(0, colon);
  return rest.empty() ? addr : rest;
}

// With remote access off nothing is sent over the network. Otherwise one ping supplies two lines:
// the time it took, and the clock line made from the skew it measured.
Lines relayLines(const Ctx& ctx, RelayLink& r) {
  const std::string name = "Relay";
  auto set = r.Remote();
  if (!set)
    return {line(name, "warn", "the remote access setting could not be read: " + reason(set.error()),
                 "Run quillmere remote disable, then quillmere remote enable.")};
  if (!set->Enabled) return {line(name, "ok", "remote access is off")};
  std::string relay = hostPart(set->Relay);
  auto ping = r.Ping(ctx, set->Relay);
  if (!ping)
    return {line(name, "fail", Sprintf("%s did not answer: %s", relay, reason(ping.error())),
                 "Check this machine's internet connection and any firewall or proxy, then run quillmere doctor "
                 "again.")};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ping->Took).count();
  std::string detail = Sprintf("%s answered in %d ms", relay, ms);
  Lines out;
  // Compares the full duration, not the milliseconds cut down for display, so 2000.4 ms prints as
  // 2000 ms and still warns.
  if (ping->Took > std::chrono::seconds(2))
    out.push_back(line(name, "warn", detail, "Remote devices will be slow from here. Check this machine's connection."));
  else
    out.push_back(line(name, "ok", detail));
  out.push_back(clock(ping->Skew));
  return out;
}

// A staged version is reported before a newer Latest, because a restart is then all that is
// needed. A build that is not a release returns before either is looked at.
Lines updateLines(doctor::Updater& u) {
  const std::string name = "Updates";
  auto st = u.Updates();
  if (!st.Released) return {line(name, "ok", st.Version + ", a build that is not a release and does not update")};
  if (!st.Staged.empty())
    return {line(name, "warn", Sprintf("Quillmere %s is downloaded and waiting", st.Staged),
                 "Restart Quillmere from Settings > Updates to install it.")};
  if (!st.Latest.empty())
    return {line(name, "warn", Sprintf("Quillmere %s is out; this is %s", st.Latest, st.Version),
                 "Install it from Settings > Updates, or run quillmere update.")};
  return {line(name, "ok", st.Version + (st.Daily ? ", stable releases, checked daily" : ", stable releases, daily check off"))};
}

Lines projectLines(const Ctx& ctx, Workspace& w) {
  auto list = w.Projects();
  if (!list)
    return {line("Projects", "fail", "the project list could not be read: " + reason(list.error()),
                 "Open Quillmere to set the project list up again.")};
  if (list->empty()) return {line("Projects", "ok", "none open")};
  Lines out;
  for (const auto& p : *list) {
    // A list of large folders can use up the deadline, so the remaining projects are skipped once
    // the context is done. Without this the task would go on examining folders after runWith had
    // stopped waiting.
    if (ctx.Done()) break;
    auto f = w.Folder(ctx, p.Root);
    out.push_back(folderLine(p, f));
    if (w.KeySaved(p.ID))
      out.push_back(line("Claude sign-in in " + p.Name, "ok", "an API key is set for this project"));
    // Servers are looked up from the root and the repositories found in it, so a missing folder or
    // a plain file gets only its folder line.
    if (f.Exists && !f.NotDir)
      for (auto& l : serverLines(p, w.Servers(p.Root, f.Repos))) out.push_back(std::move(l));
  }
  return out;
}

Lines backgroundLines(BackgroundWork& b) {
  auto stopped = b.Stopped();
  if (stopped.empty()) return {line("Background work", "ok", "all running")};
  return {line("Background work", "fail", "stopped after failing again and again: " + joined(stopped, ", "),
               "Restart Quillmere to start it again, and send the Quillmere log to support.")};
}

DoctorCheck late(const std::string& name) {
  return line(name, "warn", "did not answer in time",
              "Run quillmere doctor again. If it does not answer again, send the Quillmere log to support.");
}

// One check's answer, handed over once.
struct Slot {
  base::Mutex mu;
  std::optional<Lines> lines QM_GUARDED_BY(mu);
  // Set after lines has been stored, so whoever sees it set will find an answer there.
  base::Event ready;
};

}  // namespace

// Keeps an error short enough to sit inside a sentence: surrounding space, anything after the
// first line and one final full stop are removed. "access denied.\nretry later" becomes "access
// denied".
std::string reason(const Error& err) {
  std::string t(base::TrimSpace(err.Text()));
  if (auto nl = t.find_first_of("\r\n"); nl != std::string::npos) t.resize(nl);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// The last name is joined with "and", the others with commas: {"a", "b", "c"} gives "a, b and c",
// and {"a", "b"} gives "a and b".
std::string andList(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  if (names.size() == 1) return names.front();
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return joined(head, ", ") + " and " + names.back();
}

// Builds a case-insensitive pattern in which each slash of the home matches either kind and the
// text between slashes is quoted, so a dot in a folder name matches only a dot. A home of
// C:\Users\ann also matches c:/users/ANN.
std::string homePattern(std::string_view home) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  // A home that was empty or only slashes has no pattern. Going on would leave just the closing
  // group, which matches at nearly any space or punctuation mark.
  if (home.empty()) return "";
  std::string pat = "(?i)";
  std::string run;
  for (char ch : home) {
    if (ch == '/' || ch == '\\') {
      pat += base::QuoteMeta(run);
      run.clear();
      pat += R"([/\\])";
    } else {
      run += ch;
    }
  }
  pat += base::QuoteMeta(run);
  // The only group holds the character after the home, or is empty at the end of the text.
  // Letters, digits, '_', '.' and '-' would continue the folder's name, so /home/ann is not found
  // in /home/anna or /home/ann.old. HomeDropper relies on this being group 1, and quick repeats
  // the same rule for ASCII.
  pat += R"(([^\pL\pN_.\-]|$))";
  return pat;
}

namespace {
// The home folder's pattern for a whole report. Compiling it costs more than
// most checks (its letter classes fold case across Unicode), so an ASCII home
// is first compared byte by byte, which decides every place where the text is
// ASCII too; the pattern is compiled only for a place where it is not. It is
// tried anchored at each place a match could begin: an unanchored search has
// RE2 build a reverse program to find where a match starts, and a report has
// few such places. One thread at a time.
class HomeDropper {
 public:
  explicit HomeDropper(std::string_view home) {
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
    pattern_ = homePattern(home);
    if (pattern_.empty()) return;
    home_ = home;
    first_ = home.front();
    for (char c : home) ascii_ = ascii_ && static_cast<unsigned char>(c) < 0x80;
  }
  // Replaces each home with ~ and keeps the character that follows it. done marks how much of text
  // has been copied. With home /home/ann, "in /home/ann/x" matches at 3 with m = {12, 13}: "in ",
  // "~" and "/" are appended, done becomes 13, and the final append adds "x", giving "in ~/x".
  std::string operator()(const std::string& text) const {
    if (pattern_.empty()) return text;
    std::string out;
    size_t done = 0;
    for (size_t i = 0; i < text.size();) {
      std::optional<std::pair<size_t, size_t>> m;  // the end of the home, and of the character after it
      if (mayBegin(text[i])) {
        auto q = quick(text, i);
        if (q.answer == Quick::Unsure) m = slow(text, i);
        else if (q.answer == Quick::Yes) m = {q.home, q.end};
      }
      if (!m) {
        ++i;
        continue;
      }
      out.append(text, done, i - done);
      out += '~';
      out.append(text, m->first, m->second - m->first);
      // Resumes past the character already copied, as a global replacement with the pattern would.
      i = done = m->second;
    }
    // A match ends at least one byte in, so done is still 0 only when nothing was replaced.
    if (done == 0) return text;
    out.append(text, done, std::string::npos);
    return out;
  }

 private:
  // Unsure means the pattern has to decide; home and end have meaning only with Yes.
  struct Quick {
    enum { No, Yes, Unsure } answer = No;
    size_t home = 0, end = 0;
  };
  // The answer the pattern would give at i, when bytes alone can tell: an
  // ASCII letter folds to a character outside ASCII only in a text that holds
  // one, and such a character is never shorter than the letter.
  Quick quick(const std::string& t, size_t i) const {
    // A home with letters outside ASCII needs Unicode case folding, which the byte comparison
    // below does not do.
    if (!ascii_) return {Quick::Unsure};
    if (t.size() - i < home_.size()) return {};
    for (size_t k = 0; k < home_.size(); k++) {
      auto c = static_cast<unsigned char>(t[i + k]), h = static_cast<unsigned char>(home_[k]);
      // Not yet a mismatch: the long s (U+017F), for one, folds to a plain s, so the pattern has
      // to settle it.
      if (c >= 0x80) return {Quick::Unsure};
      if (h == '/' || h == '\\') {
        if (c != '/' && c != '\\') return {};
      } else if (lower(c) != lower(h)) {
        return {};
      }
    }
    size_t e = i + home_.size();
    // The home ends the text, so there is no following character and both ends are the same.
    if (e == t.size()) return {Quick::Yes, e, e};
    auto n = static_cast<unsigned char>(t[e]);
    if (n >= 0x80) return {Quick::Unsure};
    // The ASCII characters that the pattern's closing group refuses; lower(n) != n covers the
    // capitals. This must stay in step with homePattern, or the quick and slow paths would
    // disagree on where a home ends.
    if (lower(n) != n || (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == '_' || n == '.' || n == '-') return {};
    return {Quick::Yes, e, e + 1};
  }
  static unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
  std::optional<std::pair<size_t, size_t>> slow(const std::string& t, size_t i) const {
    // Compiled at the first place that needs it and kept for later texts. It is filled from a
    // const method without a lock, hence the limit to one thread at a time.
    if (!re_) re_ = std::make_unique<RE2>(pattern_);
    re2::StringPiece m[2];
    if (!re_->ok() || !re_->Match(t, i, t.size(), RE2::ANCHOR_START, m, 2)) return std::nullopt;
    // The submatches point into t, so subtracting its start gives offsets in the whole text and
    // not from i. m[0] is the whole match and m[1] the character after the home.
    size_t home = size_t(m[1].data() - t.data()), end = size_t(m[0].data() - t.data()) + m[0].size();
    // An empty end-of-text group may point anywhere.
    if (m[1].empty()) home = end;
    return std::pair{home, end};
  }
  // Whether a match may begin at a byte: a home that begins with a slash
  // begins with either slash; any other may begin at any character, as case
  // folding reaches beyond ASCII (K and the Kelvin sign).
  bool mayBegin(char c) const {
    if (first_ == '/' || first_ == '\\') return c == '/' || c == '\\';
    // Bytes of the form 10xxxxxx continue a UTF-8 character, and a match cannot begin in the
    // middle of one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }

  std::string pattern_, home_;
  char first_ = 0;
  bool ascii_ = true;
  mutable std::unique_ptr<RE2> re_;
};
}  // namespace

// Suits a single text. For several, one HomeDropper kept across them compiles the pattern at most
// once.
std::string dropHome(const std::string& text, std::string_view home) { return HomeDropper(home)(text); }

// A positive skew means this machine is behind the relay. The rounded size picks the status: up to
// 60 seconds is ok, up to 5 minutes warns, and more fails. So 60.4 seconds counts as 60 and is ok,
// while 300.5 counts as 301 and fails.
DoctorCheck clock(std::chrono::nanoseconds skew) {
  using namespace std::chrono;
  nanoseconds size = skew < nanoseconds(0) ? -skew : skew;
  // Rounded to the whole second, halves away from zero.
  auto secs = duration_cast<seconds>(size + milliseconds(500));
  const std::string name = "Clock";
  // The lower bound of one second keeps a skew that rounds to zero from being described as within
  // 0 seconds.
  if (secs <= seconds(60)) return line(name, "ok", "within " + base::DurationString(std::max(secs, seconds(1))) + " of the relay");
  std::string detail = Sprintf("%s %s the relay", base::DurationString(secs), skew > nanoseconds(0) ? "behind" : "ahead of");
  std::string fix = "Turn on setting the time automatically in this machine's date and time settings.";
  return line(name, secs <= minutes(5) ? "warn" : "fail", detail, fix);
}

DoctorCheck folderLine(const Project& p, const ProjectFolder& f) {
  const std::string name = "Project " + p.Name;
  if (!f.Exists) return line(name, "fail", p.Root + " is not there", "Put the folder back, or remove the project from the project list.");
  if (f.NotDir)
    return line(name, "fail", p.Root + " is a file, not a folder",
                "Remove the project from the project list and open its folder again.");
  // A single repository with an empty name stands for the project root itself; one with a name
  // lies inside the root. This test must come before the plain count of one below.
  if (f.Repos.size() == 1 && f.Repos.front().empty()) return line(name, "ok", p.Root + ", a git repository");
  if (f.Repos.size() == 1) return line(name, "ok", p.Root + ", a folder of 1 git repository");
  if (f.Repos.empty())
    return line(name, "warn", p.Root + " holds no git repository",
                "Run git init in it, or clone a repository into it, to use changes, review and worktrees.");
  return line(name, "ok", Sprintf("%s, a folder of %d git repositories", p.Root, f.Repos.size()));
}

// Missing does two jobs: a non-empty value marks the server as unable to start, and its text is
// then used as the fix.
std::vector<DoctorCheck> serverLines(const Project& p, const std::vector<LanguageServer>& servers) {
  Lines out;
  for (const auto& s : servers) {
    std::string name = Sprintf("Language server for %s in %s", s.Language, p.Name);
    if (!s.Missing.empty())
      out.push_back(line(name, "warn", s.Program + " cannot start", s.Missing));
    else
      out.push_back(line(name, "ok", s.Program));
  }
  return out;
}

// A null source leaves its checks out, and the order of the calls here is the order of the report.
// Each function captures its own copy of the source pointer, since its task can still be running
// after the report is returned and s is gone.
std::vector<std::shared_ptr<Check>> Checks(const Sources& s) {
  std::vector<std::shared_ptr<Check>> out;
  using enum Check::Runs;
  auto add = [&out](std::string name, Check::Runs kind, std::function<Lines(const Ctx&)> f) {
    out.push_back(std::make_shared<FuncCheck>(std::move(name), std::move(f), kind));
  };
  // Workspace may be null here; keyedProjects accepts that and finds no keys.
  if (s.Claude)
    add("Claude Code", Programs, [c = s.Claude, w = s.Workspace](const Ctx& ctx) { return claudeLines(ctx, *c, w.get()); });
  if (s.Git) add("git", Programs, [g = s.Git](const Ctx& ctx) { return gitLines(ctx, *g); });
  // The host and the relay are asked over the network, projects may be large folders.
  if (s.Host) add("Host", Alone, [h = s.Host](const Ctx& ctx) { return hostLines(ctx, *h); });
  if (s.Folder) {
    add("Data folder", Files, [f = s.Folder](const Ctx&) { return folderLines(*f); });
    add("Disk space", Files, [f = s.Folder](const Ctx&) { return diskLines(*f); });
  }
  if (s.LoginItem) add("Start at sign-in", Files, [l = s.LoginItem](const Ctx&) { return loginLines(*l); });
  if (s.Relay) add("Relay", Alone, [r = s.Relay](const Ctx& ctx) { return relayLines(ctx, *r); });
  if (s.Updater) add("Updates", Files, [u = s.Updater](const Ctx&) { return updateLines(*u); });
  if (s.Workspace) add("Projects", Alone, [w = s.Workspace](const Ctx& ctx) { return projectLines(ctx, *w); });
  if (s.Background) add("Background work", Files, [b = s.Background](const Ctx&) { return backgroundLines(*b); });
  return out;
}

namespace {

// run, with meanwhile done on the calling thread once every check has started.
Lines runWith(const Ctx& parent, const std::vector<std::shared_ptr<Check>>& checks, guard::Tasks& tasks,
              std::chrono::nanoseconds deadline, const std::function<void()>& meanwhile) {
  // One deadline covers the whole set, so the waits in the collecting loop do not add up from
  // check to check.
  auto made = base::WithTimeout(parent, deadline);
  Ctx ctx = made.first;
  // Slots are shared, and the tasks capture checks, slots and ctx by value, because a late check
  // can finish after this function has returned. It then writes to a slot that nobody reads
  // instead of to freed memory.
  std::vector<std::shared_ptr<Slot>> slots;
  for (size_t i = 0; i < checks.size(); i++) slots.push_back(std::make_shared<Slot>());
  std::vector<size_t> files;
  auto start = [&](std::vector<size_t> group) {
    tasks.Go("a doctor check", [checks, slots, ctx, group = std::move(group)] {
      // A slot is filled only on an answer; a check that throws gives none,
      // and the next in its group still runs.
      for (size_t i : group)
        (void)guard::Do("a doctor check", [&] {
          auto lines = checks[i]->Run(ctx);
          {
            base::Lock l(slots[i]->mu);
            slots[i]->lines = std::move(lines);
          }
          slots[i]->ready.Set();
        });
    });
  };
  // Checks of kind Programs are started ahead of the others. The starting order does not show in
  // the report, because answers are collected by index.
  for (size_t i = 0; i < checks.size(); i++)
    if (checks[i]->Kind() == Check::Runs::Programs) start({i});
  for (size_t i = 0; i < checks.size(); i++) {
    if (checks[i]->Kind() == Check::Runs::Alone) start({i});
    if (checks[i]->Kind() == Check::Runs::Files) files.push_back(i);
  }
  // These run in order on one task, so a slow one delays those after it. With each source present
  // the indexes are {3, 4, 5, 7, 9}: data folder, disk space, start at sign-in, updates and
  // background work.
  if (!files.empty()) start(std::move(files));
  if (meanwhile) meanwhile();
  Lines out;
  for (size_t i = 0; i < checks.size(); i++) {
    auto& slot = slots[i];
    // The event is asked before the wait and again after it, so a check that has already answered
    // is still used when an earlier one has spent the whole deadline.
    if (!slot->ready.IsSet()) slot->ready.Wait(ctx);
    std::optional<Lines> got;
    if (slot->ready.IsSet()) {
      base::Lock l(slot->mu);
      got = slot->lines;
    }
    if (!got) {
      out.push_back(late(checks[i]->Name()));
      continue;
    }
    for (auto& l : *got) out.push_back(std::move(l));
  }
  // Ends the context only after the answers are collected, so that a check still running and
  // watching it, as projectLines does, can stop.
  made.second();
  return out;
}

}  // namespace

std::vector<DoctorCheck> run(const Ctx& parent, const std::vector<std::shared_ptr<Check>>& checks,
                             guard::Tasks& tasks, std::chrono::nanoseconds deadline) {
  return runWith(parent, checks, tasks, deadline, {});
}

proto::DoctorReport Examine(const Ctx& ctx, std::string_view version, const Sources& s, guard::Tasks& tasks) {
  proto::DoctorReport r{std::string(version), std::string(OS), std::string(Arch), runWith(ctx, Checks(s), tasks, Deadline, {})};
  // One dropper serves the whole report, so its pattern is compiled at most once.
  HomeDropper drop(s.Home);
  for (auto& l : r.Checks) {
    // Redaction comes first and so sees the text with its full paths; shortening the home
    // beforehand would change what it has to match.
    l.Detail = drop(redact::Text(l.Detail));
    l.Fix = drop(redact::Text(l.Fix));
  }
  return r;
}

// The status is padded to four characters, so ok, warn and fail take the same width. Four plus two
// spaces is six, which puts a fix directly under the name.
void Print(std::ostream& out, const std::vector<DoctorCheck>& lines) {
  for (const auto& l : lines) {
    out << Sprintf("%-4s  %s: %s\n", l.Status, l.Name, l.Detail);
    if (!l.Fix.empty()) out << "      " << l.Fix << "\n";
  }
}

// The handler owns the version and the sources but holds tasks by reference, so tasks must outlive
// the server's use of it. Each request runs the checks afresh and returns once they have answered
// or the deadline has passed.
void Register(api::Server& srv, std::string version, Sources s, guard::Tasks& tasks) {
  srv.Handle<"host.doctor">([version = std::move(version), s = std::move(s), &tasks](
                                const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::DoctorReport> {
    return Examine(ctx, version, s, tasks);
  });
}

}  // namespace qm::doctor
