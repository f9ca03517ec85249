/*
 * Connects the doctor's checks to this machine: small adapters read the saved files, probe the
 * host, ask the relay for its time and inspect project folders, and the doctor command runs the
 * checks on them. sharedSources fills in what the command and a running host have in common, and
 * commandSources adds the sources that work from disk or by a probe. The command finds the data
 * folder and its own executable first, since the sources are built from both, then has the report
 * made, printed and turned into an exit code. Adapters pass trouble on as error values or empty
 * results.
 */
#include "cmd/quillmere/doctor.hpp"

#include <sys/stat.h>
#include <time.h>

#include <iostream>

#include "cmd/quillmere/commands.hpp"
#include "host/autostart/autostart.hpp"
#include "host/claude/account.hpp"
#include "host/claude/env.hpp"
#include "host/files/checkout.hpp"
#include "host/files/projects.hpp"
#include "host/keys/keys.hpp"
#include "host/lsp/languages.hpp"
#include "host/settings/settings.hpp"
#include "host/update/update.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/sync.hpp"
#include "lib/base/version.hpp"
#include "lib/cli/cli.hpp"
#include "lib/desk/desk.hpp"
#include "lib/gitx/run.hpp"
#include "lib/guard/guard.hpp"
#include "lib/http/client.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::quillmere {

using base::Sprintf;

namespace {

constexpr std::string_view DoctorUsage =
    "usage: quillmere doctor [--json]\n\nChecks this machine: Claude Code, git, Quillmere, the data folder, disk\n"
    "space, start at sign-in, the relay, updates and each open project. Each\nproblem comes with what to do. It "
    "exits 1 when a check fails.\n";

class gitVersion final : public doctor::GitProgram {
 public:
  Result<std::string> GitVersion(const Ctx& ctx) override { return gitx::Version(ctx); }
};

class dataFolder final : public doctor::Folder {
 public:
  explicit dataFolder(std::string dir) : f_{std::move(dir)} {}
  std::string Path() override { return f_.Path(); }
  Status Writable() override { return f_.Writable(); }
  Result<bool> Private() override { return f_.Private(); }
  Result<uint64_t> Free() override { return f_.Free(); }
  Result<std::vector<std::string>> SetAside() override { return f_.SetAside(); }

 private:
  state::Folder f_;
};

// Start at sign-in, opened by its check: finding the window program takes
// longer than the check itself, and the checks that start programs go first.
class loginItem final : public doctor::LoginItem {
 public:
  loginItem(std::string dataDir, std::string program) : dataDir_(std::move(dataDir)), program_(std::move(program)) {}
  Result<bool> On() override {
    // The lock is held while opening, so calls from several threads open it once and the later
    // ones wait for that result.
    base::Lock l(mu_);
    if (!opened_) opened_ = autostart::openAutostart(dataDir_, program_);
    // A failed opening is kept like a successful one: later calls return the same error without
    // trying again.
    if (!*opened_) return Fail(opened_->error());
    return (*opened_)->On();
  }

 private:
  const std::string dataDir_, program_;
  base::Mutex mu_;
  // The optional tells whether opening was tried, the Result inside it how that went.
  std::optional<Result<autostart::Autostart>> opened_ QM_GUARDED_BY(mu_);
};

// The part of "remote.json" the doctor reads.
struct savedRemote {
  bool Enabled = false;
  std::string Relay;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("enabled", &savedRemote::Enabled), json::Field("relay", &savedRemote::Relay)};
  }
};

// The relay's "Date" in the three forms HTTP allows, the preferred one first.
std::optional<base::SysTime> httpDate(const std::string& text) {
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Zeroed for each form, so fields filled by a failed attempt do not leak into the next.
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    // strptime returns the first character it did not read, so text after the date refuses the
    // form. timegm takes the fields as UTC; mktime would shift them by the local time zone.
    if (end && *end == '\0') return base::SysTime(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

class savedRelay final : public doctor::RelayLink {
 public:
  explicit savedRelay(std::string dir) : dir_(std::move(dir)) {}
  Result<doctor::RemoteSettings> Remote() override {
    savedRemote r;
    auto loaded = statefile::Load(dir_ + "/remote.json", r);
    if (!loaded) return Fail(loaded.error());
    // With no relay saved, the one built into the program is checked.
    std::string relay = r.Relay.empty() ? std::string(selfupdate::Built().relay) : r.Relay;
    return doctor::RemoteSettings{r.Enabled, relay};
  }
  Result<doctor::Ping> Ping(const Ctx& ctx, const std::string& relay) override {
    std::string base = relay;
    // Drops one trailing slash, so that a relay saved with it does not give "//healthz".
    if (!base.empty() && base.back() == '/') base.pop_back();
    http::ClientRequest req;
    req.url = base + "/healthz";
    req.timeout = std::chrono::seconds(10);
    req.https = true;
    req.max_body = 4096;
    // The system clock, not a steady one, because this instant is also compared with the relay's
    // date below.
    auto before = std::chrono::system_clock::now();
    auto got = http::Do(ctx, req);
    auto after = std::chrono::system_clock::now();
    if (!got) return Fail(got.error());
    if (got->status != 200) return Fail(base::New("it answered " + got->status_line));
    doctor::Ping p{after - before, {}};
    auto date = httpDate(std::string(got->header.Get("Date")));
    if (!date) return Fail(base::New("it sent no time"));
    // The relay is taken to have stamped its answer halfway through the exchange. Sent at second
    // 100 with 2 seconds taken, a date of second 106 gives 106 - 101 = 5: positive means the
    // relay's clock is ahead. The header holds whole seconds, so smaller differences mean nothing.
    p.Skew = *date - (before + p.Took / 2);
    return p;
  }

 private:
  std::string dir_;
};

class probedHost final : public doctor::HostFinder {
 public:
  explicit probedHost(std::string dir) : dir_(std::move(dir)) {}
  doctor::HostState Host(const Ctx&) override {
    auto info = state::ReadHost(dir_);
    // Without a readable host record there is nothing to probe, and the state stays empty.
    if (!info) return {};
    // One probe decides both flags, so they cannot both be true. The port comes from the record,
    // whatever the probe found.
    auto probed = desk::Probe(dir_);
    return {probed.outcome == desk::Outcome::Answering, probed.outcome == desk::Outcome::AnotherProgram,
            int(info->Port)};
  }

 private:
  std::string dir_;
};

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

}  // namespace

// Fails at two points, reading the file and interpreting its settings; both give the defaults.
// Callers tell success by the empty error in the second member.
std::pair<proto::Settings, Error> savedSettings(const std::string& dataDir) {
  auto cfg = files::ReadConfig(dataDir);
  if (!cfg) return {settings::Defaults(), cfg.error()};
  auto s = settings::Read(settings::SavedOf<files::SavedConfig>(*cfg));
  if (!s) return {settings::Defaults(), s.error()};
  return {*s, {}};
}

doctor::UpdateState savedUpdates::Updates() {
  auto v = update::version(version_);
  auto saved = savedSettings(dir_);
  // Only a release looks for a staged update; any other build reports none without touching the
  // update folder.
  return {version_, v.release, saved.second ? true : saved.first.UpdateCheck,
          v.release ? update::Staged(dir_ + "/update", version_).first : "", ""};
}

doctor::UpdateState hostUpdates::Updates() {
  // Unreadable settings count as checking daily, the default.
  bool daily = true;
  if (settings_) {
    auto saved = settings_();
    daily = saved.second ? true : saved.first.UpdateCheck;
  }
  auto s = updater_.State();
  // The latest version is passed on only when the updater calls it available, so an empty text
  // means no update to offer.
  return {version_, update::version(version_).release, daily, s.Staged, s.Available ? s.Latest : ""};
}

Result<std::vector<doctor::Project>> workspace::Projects() {
  auto list = list_();
  if (!list) return Fail(list.error());
  std::vector<doctor::Project> out;
  for (const auto& p : *list) out.push_back({p.ID, p.Name, p.Root});
  return out;
}

// False covers three cases: no key source, lines that cannot be read, and lines of which none
// signs in.
bool workspace::KeySaved(const std::string& projectId) {
  if (!keys_) return false;
  auto lines = keys_(projectId);
  return lines && claude::signsIn(*lines);
}

doctor::ProjectFolder workspace::Folder(const Ctx& ctx, const std::string& root) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as the folder. Every failure, a
  // denied permission included, gives the same empty result as a missing path.
  if (::stat(root.c_str(), &st) != 0) return {};
  // Something that is not a folder is reported as such and never searched for repositories.
  if (!S_ISDIR(st.st_mode)) return {true, true, {}};
  doctor::ProjectFolder f{true, false, {}};
  for (const auto& r : files::ReposUntil(ctx, root)) f.Repos.push_back(r.Path);
  return f;
}

std::vector<doctor::LanguageServer> workspace::Servers(const std::string& root, const std::vector<std::string>& repos) {
  std::vector<doctor::LanguageServer> out;
  for (auto& n : lsp::Needs(root, repos)) out.push_back({n.Language, n.Program, n.Missing});
  return out;
}

std::vector<std::string> backgroundWork::Stopped() { return guard::Stopped(); }

// Claude, Host, Updater and Workspace are left unset here; the caller adds its own.
doctor::Sources sharedSources(const std::string& dataDir, const std::string& program) {
  doctor::Sources s;
  s.Git = std::make_shared<gitVersion>();
  s.Folder = std::make_shared<dataFolder>(dataDir);
  s.Relay = std::make_shared<savedRelay>(dataDir);
  s.Home = homeFolder();
  s.LoginItem = std::make_shared<loginItem>(dataDir, program);
  return s;
}

doctor::Sources commandSources(const std::string& dataDir, const std::string& program) {
  auto s = sharedSources(dataDir, program);
  s.Claude = std::make_shared<claudeOnPath>([](const Ctx& ctx) { return claude::Inspect(ctx); });
  s.Host = std::make_shared<probedHost>(dataDir);
  s.Updater = std::make_shared<savedUpdates>(dataDir, std::string(base::Version()));
  // Reads the config again at each call and captures the folder by value, since the function
  // outlives this one inside the workspace.
  auto list = [dataDir]() -> Result<std::vector<files::Project>> {
    auto cfg = files::ReadConfig(dataDir);
    if (!cfg) return Fail(cfg.error());
    std::vector<files::Project> projects;
    if (auto err = cfg->Value("projects", projects)) return Fail(err);
    return projects;
  };
  // "keys.json" is opened once, on first use.
  auto keys = std::make_shared<std::optional<std::unique_ptr<keys::Store>>>();
  // std::function needs a copyable callable, which neither a mutex nor a unique_ptr is. Shared
  // pointers solve that and make all copies use one store and one lock.
  auto mu = std::make_shared<base::Mutex>();
  auto keysOf = [dataDir, keys, mu](const std::string& id) -> std::optional<std::vector<std::string>> {
    base::Lock l(*mu);
    // The optional has three states: empty before the first use, null after a failed opening, else
    // the open store. A failure is therefore not retried, and each later lookup answers "cannot be
    // read".
    if (!*keys) {
      auto opened = keys::Store::Open(dataDir);
      *keys = opened ? std::move(*opened) : nullptr;
    }
    if (!**keys) return std::nullopt;
    return (**keys)->Env(id);
  };
  s.Workspace = std::make_shared<workspace>(list, keysOf);
  return s;
}

int doctor(const Ctx& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = cli::flags("doctor", std::string(DoctorUsage), err);
  auto& asJSON = fs->Bool("json", false, "print the report as JSON, to send to support");
  // Help is handled before parsing, so asking for it ends with success and runs no check.
  if (cli::help(args, out, fs.get(), std::string(DoctorUsage))) return cli::Done;
  if (!fs->Parse(args)) return cli::NotUnderstood;
  if (!fs->Args().empty()) return cli::sayUsage(err, Sprintf("doctor takes no argument %q", fs->Args()[0]), "doctor");
  auto dir = store::Dir();
  // Without the data folder or the program's own path no source can be built, so either failure
  // ends the command before any check.
  if (!dir) return cli::sayError(err, dir.error());
  auto self = desk::Executable();
  if (!self) return cli::sayError(err, self.error());

  guard::Tasks tasks;
  auto report = doctor::Examine(ctx, base::Version(), commandSources(*dir, *self), tasks);
  if (asJSON)
    out << json::EncodeIndent(report) << "\n";
  else
    doctor::Print(out, report.Checks);
  out.flush();
  bool failed = false;
  // Only the status "fail" changes the exit code; a check with any other status still lets the
  // command succeed.
  for (const auto& l : report.Checks) failed = failed || l.Status == "fail";
  return failed ? cli::Failed : cli::Done;
}

}  // namespace qm::quillmere
