/*
 * Finds the set-aside files of the data folder, words a sentence for each, and answers the three
 * "state." requests. List, Dismiss and Present each start from read(), which scans the folder and
 * loads the dismissed list afresh, so no copy of either is kept in memory between calls. Found
 * paths are absolute and dismissed entries relative, so relative() or the dir_ prefix comes in
 * before the two are compared. The request handlers share one Notices, and only the reveal handler
 * goes on from there to the opener.
 */
#include "host/statenotice/statenotice.hpp"

#include <algorithm>
#include <set>

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sync.hpp"

namespace qm::statenotice {

namespace {

using api::CodeForbidden;
using api::CodeNotFound;
using api::CodeUnavailable;
using api::Errorf;

struct Known {
  std::string_view file, message;
};
// Keys are whole paths relative to the data folder, so "checks/state.json" has its own sentence
// while "lsp/state.json" gets the general one from Message.
constexpr Known Messages[] = {
    {"sessions.json", "Your session list was damaged and has been reset."},
    {"config.json", "Your project list was damaged and has been reset."},
    {"roles.json", "Your team roles were damaged and have been reset."},
    {"runs.json", "Your run configurations were damaged and have been reset."},
    {"templates.json", "Your live templates were damaged and have been reset."},
    {"breakpoints.json", "Your breakpoints were damaged and have been reset."},
    {"providers.json", "Your model providers were damaged and have been reset."},
    {"keys.json", "Your API keys were damaged and have been reset."},
    {"reviews.json", "Your review drafts were damaged and have been reset."},
    {"usage.json", "Your usage display setting was damaged and has been reset."},
    {"app-notifications.json", "Your desktop notification settings were damaged and have been reset."},
    {"app-window.json", "Where the desktop app's window opens was damaged and has been reset."},
    {"app-told-still-running.json",
     "The desktop app's note that it keeps running when closed was damaged and has been reset."},
    {"checks/state.json", "Your allowed checks were damaged and have been reset."},
    {"history/commits.json", "The record of which session made each commit was damaged and has been reset."},
};

const Error& gone() {
  static const Error e = Errorf(CodeNotFound, "that file is not there any more");
  return e;
}

// Compares the exact text: another spelling of the same path does not match.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string Message(std::string_view rel) {
  // Cuts at the last marker, so "config.json.damaged-x.damaged-y" gives "config.json.damaged-x",
  // which is no key of the table. A name without the marker is kept whole.
  auto cut = rel.rfind(".damaged-");
  std::string_view file = cut == std::string_view::npos ? rel : rel.substr(0, cut);
  for (const auto& k : Messages)
    if (k.file == file) return std::string(k.message);
  auto slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return "A settings file, " + std::string(base) + ", was damaged and has been reset.";
}

Notices::Notices(std::string dataDir) : dir_(base::Clean(dataDir)) {}

std::string Notices::relative(const std::string& path) const {
  // The "/" at the end keeps "/database/x" from counting as inside "/data". The root already ends
  // in one, and a second would match no path.
  std::string prefix = dir_ == "/" ? dir_ : dir_ + "/";
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
  return path;
}

Result<Notices::State> Notices::read() {
  State s;
  // The scan comes before Recover, so a dismissed list that Recover sets aside gets its own notice
  // at the next call, not in this one.
  s.found = statefile::Damaged(dir_);
  // A failure here ends the call, so Dismiss never saves over a list it could not read.
  if (auto r = statefile::Recover(dir_ + "/" + std::string(SeenFile), s.seen); !r) return Fail(r.error());
  return s;
}

Result<std::vector<proto::StateNotice>> Notices::List() {
  base::Lock l(mu_);
  auto s = read();
  if (!s) return Fail(s.error());
  std::set<std::string> seen(s->seen.begin(), s->seen.end());
  std::vector<proto::StateNotice> out;
  for (const auto& p : s->found) {
    std::string rel = relative(p);
    // The notice carries the absolute path, because Dismiss and Present look for that exact text
    // in a new scan.
    if (!seen.count(rel)) out.push_back({p, Message(rel)});
  }
  return out;
}

Status Notices::Dismiss(const std::string& path) {
  base::Lock l(mu_);
  auto s = read();
  if (!s) return Fail(s.error());
  // Only a path from the scan just made gets through, so a caller cannot put other text into the
  // saved list.
  if (!contains(s->found, path)) return Fail(gone());
  std::string rel = relative(path);
  // The new entry goes first, and the loop skips its older copy and entries whose file is gone:
  // with [a, b] saved and b removed, dismissing c saves [c, a].
  std::vector<std::string> next{rel};
  for (const auto& e : s->seen)
    if (e != rel && contains(s->found, dir_ + "/" + e)) next.push_back(e);
  return statefile::Save(dir_ + "/" + std::string(SeenFile), next);
}

Status Notices::Present(const std::string& path) {
  base::Lock l(mu_);
  auto s = read();
  if (!s) return Fail(s.error());
  if (!contains(s->found, path)) return Fail(gone());
  // The lock ends here, before the opener runs, so a slow file manager does not hold up List or
  // Dismiss.
  return {};
}

void Register(api::Server& srv, std::shared_ptr<Notices> notices, LocalTest isLocal, Opener open) {
  srv.Handle<"state.notices">([notices](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::StateNoticeList> {
    auto l = notices->List();
    if (!l) return Fail(l.error());
    return proto::StateNoticeList{std::move(*l)};
  });
  srv.Handle<"state.dismiss">([notices](const Ctx&, api::Conn&, const proto::StateNoticeParams& p) -> Result<proto::Empty> {
    if (auto st = notices->Dismiss(p.Path); !st) return Fail(st.error());
    return proto::Empty{};
  });
  srv.Handle<"state.reveal">([notices, isLocal = std::move(isLocal), open = std::move(open)](
                                 const Ctx& ctx, api::Conn&, const proto::StateNoticeParams& p) -> Result<proto::Empty> {
    // Without a local test everyone is refused. This comes before Present, so a remote caller
    // cannot learn which files exist.
    if (!isLocal || !isLocal(ctx)) return Fail(Errorf(CodeForbidden, "folders can only be opened from the machine itself"));
    if (auto st = notices->Present(p.Path); !st) return Fail(st.error());
    if (!open) return Fail(Errorf(CodeUnavailable, "%s", "the file manager cannot be opened here"));
    // The opener's error gets the "unavailable" code. Its text goes in through "%s", so a percent
    // sign in it is not taken for a format verb.
    if (auto st = open(p.Path); !st) return Fail(Errorf(CodeUnavailable, "%s", st.error().Text()));
    return proto::Empty{};
  });
}

Service::Service(Deps d)
    : notices_(std::make_shared<Notices>(d.dataDir)), isLocal_(std::move(d.isLocal)), open_(std::move(d.open)) {}

// The constructor is private, which std::make_unique could not reach.
std::unique_ptr<Service> Service::New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }

// The qualified name is needed, since plain Register would find this method. The handlers get
// copies and hold no pointer to the Service.
void Service::Register(api::Server& srv) { statenotice::Register(srv, notices_, isLocal_, open_); }

}  // namespace qm::statenotice
