// Start at sign-in: one desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that the desktop reads
// when the user signs in. It runs the desktop window program with "--background"
// or, when that is not installed, this program with "start". An entry that is
// present and not hidden means on. Only an entry whose bytes are exactly what
// this program writes is ours: one the user wrote or edited is never changed.
//
// "autostart.json" in the data folder records that a choice was made: the host
// switches start at sign-in on by itself only at the first start of a release
// build with no choice recorded, and afterwards only keeps an entry that is on
// pointed at the current program.
//
// Threads: no lock of its own; each call reads and writes the files directly,
// and atomic writes keep a concurrent reader from seeing half a file.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "host/api/module.hpp"
#include "lib/base/log.hpp"

namespace qm::autostart {

// What the entry runs.
struct Command {
  std::string Program;  // an absolute path
  std::vector<std::string> Args;
  bool operator==(const Command&) const = default;
};

class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual Status Add(const Command& cmd) = 0;
  virtual Result<bool> Has() = 0;
  virtual Status Remove() = 0;
};

class Choices {
 public:
  virtual ~Choices() = default;
  virtual Status Choose() = 0;
  virtual Result<bool> Chosen() = 0;
};

// One file that starts a program at sign-in.
class File : public LoginItems {
 public:
  std::string Path;
  std::function<std::string(const Command&)> render;  // the file's bytes
  std::function<bool(std::string_view)> off;          // reads a present file as off; optional
  std::function<bool(std::string_view)> ours;         // whether this program wrote these bytes
  Error foreign;                                      // the failure of removing a file not ours

  // A file not ours is left alone (success); else the folder is made (0700) and
  // the rendering written atomically (an identical file is left untouched).
  Status Add(const Command& cmd) override;
  // False when missing; else true, or the negation of off when it is set.
  Result<bool> Has() override;
  // A file not ours fails with foreign; a missing file is no failure.
  Status Remove() override;
};

// "autostart.json": {"chosen": true} once a choice was made.
class ChoiceFile : public Choices {
 public:
  explicit ChoiceFile(std::string path) : Path(std::move(path)) {}
  std::string Path;
  Status Choose() override;
  // False when missing; a file that does not parse is the damaged-file failure.
  Result<bool> Chosen() override;
};

class Autostart {
 public:
  std::shared_ptr<LoginItems> items;
  std::shared_ptr<Choices> choices;
  Command cmd;

  Result<bool> On() const;
  Status Set(bool on) const;
  // The host's start-up step: a first start switches it on and records that;
  // later starts repoint an entry that is on at the current program.
  Status Started() const;
};

// ---- the desktop entry ----

// The entry's file name (a reverse-domain label, ".desktop").
inline constexpr std::string_view EntryName = "dev.quillmere.Quillmere.desktop";

// The entry's exact text for a command, for the given home folder (its PATH).
std::string RenderEntry(const Command& cmd, const std::string& home);
// Whether the bytes are exactly what RenderEntry gives for the command they run.
bool OursEntry(std::string_view bytes, const std::string& home);
// Whether a desktop entry is switched off (Hidden, or disabled by GNOME).
bool HiddenEntry(std::string_view bytes);

// The entry File in the given configuration folder.
std::shared_ptr<File> Entry(const std::string& configDir, const std::string& home);
// The entry of the current user; failing to find the home folder is the failure.
Result<std::shared_ptr<LoginItems>> System();

// The Autostart of the data folder for this program (an absolute path): the
// window program with "--background" when it is installed, else self "start".
Result<Autostart> openAutostart(const std::string& dataDir, const std::string& self);
// The installed window program, searched beside self and in the standard places.
std::optional<std::string> signInApp(const std::string& self);

// Whether the host switches start at sign-in on by itself: a release build
// that was not built into the temporary folder.
bool addsItself(const std::string& self, std::string_view version);
// Whether the path lies inside the temporary folder, judged on its text.
bool built(const std::string& self);

// ---- the RPC methods ----

using IsLocalFunc = std::function<bool(const Ctx&)>;
using RecordFunc = std::function<void(const Ctx&, std::string_view action, std::string_view target)>;

// Registers "host.autostart" and "host.setAutostart". Switching on is allowed
// only to callers for whom isLocal holds.
void Register(api::Server& srv, std::shared_ptr<const Autostart> a, IsLocalFunc isLocal, RecordFunc record);

// The host's whole start-up step: open, switch on at a release's first start,
// register. Failures are logged as "autostart: ..."; when it cannot be opened
// the methods stay unregistered.
void StartUp(api::Server& srv, const std::string& dataDir, const std::string& self, std::string_view version,
             IsLocalFunc isLocal, RecordFunc record, Logger& log);

// Start at sign-in as a module of the host: the same step as StartUp.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    std::string self{};  // the running program
    std::string version{};
    IsLocalFunc isLocal{};
    RecordFunc record{};
    Logger* log = nullptr;
  };
  // Never fails: an entry that cannot be opened is logged, and then the
  // module registers nothing.
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;

 private:
  Service(std::shared_ptr<const Autostart> a, Deps d) : a_(std::move(a)), d_(std::move(d)) {}
  std::shared_ptr<const Autostart> a_;  // none when it could not be opened
  Deps d_;
};

// ---- the command ----

// `quillmere autostart on|off|status`; returns the exit code.
int autostart(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qm::autostart
