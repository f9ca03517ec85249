// What the window program tells the user when it has no window open: which
// sessions need them (the tray and the dock badge), and one system notification
// when a session starts needing them. Desk is the model; it draws through the
// small interfaces below, which the program implements with the desktop's tray,
// badge and notification services.
//
// Threads: every public method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"
#include "proto/session_records.hpp"

namespace qm::attention {

// The notification choices the page sends and "app-notifications.json" keeps.
struct Prefs {
  bool Notify = true;
  bool Finished = false;
  bool Helpers = true;
  bool Names = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("notify", &Prefs::Notify), json::Field("finished", &Prefs::Finished),
                      json::Field("helpers", &Prefs::Helpers), json::Field("names", &Prefs::Names)};
  }
  bool operator==(const Prefs&) const = default;
};

// One system notification; SessionID is empty when it is about no session.
struct Notice {
  std::string SessionID, Title, Body;
  bool operator==(const Notice&) const = default;
};

// What the model reads of a device notice of "devices.list".
struct DeviceNotice {
  std::string ID, Kind;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &DeviceNotice::ID), json::Field("kind", &DeviceNotice::Kind)};
  }
};

enum class ItemKind { Plain = 0, Checkbox = 1, Separator = 2, Label = 3 };

struct Item {
  ItemKind Kind = ItemKind::Plain;
  std::string Label;
  bool Checked = false;
  std::function<void()> Choose;  // empty for separators and labels
};

struct Menu {
  std::string Tooltip;
  int Waiting = 0;  // shown beside the icon when above 0
  std::vector<Item> Items;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void Show(const Menu& m) = 0;
};
class Badge {
 public:
  virtual ~Badge() = default;
  virtual void SetCount(int n) = 0;
};
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const Notice& n) = 0;
  virtual void Withdraw() = 0;
};
class Window {
 public:
  virtual ~Window() = default;
  virtual bool Focused() = 0;
};
class Actions {
 public:
  virtual ~Actions() = default;
  virtual void Open() = 0;
  virtual void OpenSession(const std::string& id) = 0;
  virtual void Pair() = 0;
  virtual void Quit() = 0;
  virtual void RestartHost() = 0;
  virtual void RestartToUpdate() = 0;
  virtual void SetStartAtSignIn(bool on) = 0;
};

// Whether a session needs the user: waiting, out of usage, or stuck for long.
bool NeedsYou(const proto::Session& s);

class Desk {
 public:
  // Draws once before returning. Everything given must outlive the Desk.
  Desk(Tray& tray, Badge& badge, Notifier& notifier, Window& window, Actions& actions,
       const base::Clock& clock = base::SystemClock());

  // The whole session list, after every change.
  void Sessions(const std::vector<proto::Session>& list) QM_EXCLUDES(drawing_, mu_);
  // The notices of every device list.
  void DeviceNotices(const std::vector<DeviceNotice>& notices) QM_EXCLUDES(mu_);
  void Connected() QM_EXCLUDES(drawing_, mu_);
  void Disconnected() QM_EXCLUDES(drawing_, mu_);
  void SetHung(bool on) QM_EXCLUDES(drawing_, mu_);
  void SetPrefs(const Prefs& p) QM_EXCLUDES(mu_);
  void SetStartAtSignIn(bool on) QM_EXCLUDES(drawing_, mu_);
  void SetRestartPending(bool on) QM_EXCLUDES(drawing_, mu_);
  // A notification was clicked; only its SessionID is read.
  void Clicked(const Notice& n);

 private:
  struct ToldAs {
    std::string state;
    bool stuck = false;
  };
  void redraw() QM_EXCLUDES(drawing_, mu_);
  std::vector<Item> items() QM_REQUIRES(mu_);
  bool dealtWith(const std::vector<proto::Session>& list) QM_REQUIRES(mu_);

  Tray& tray_;
  Badge& badge_;
  Notifier& notifier_;
  Window& window_;
  Actions& actions_;
  const base::Clock& clock_;

  base::Mutex drawing_ QM_ACQUIRED_BEFORE(mu_);  // held for a whole redraw
  base::Mutex mu_;
  std::optional<std::map<std::string, std::string>> states_ QM_GUARDED_BY(mu_);
  std::set<std::string> stuck_ QM_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> waiting_ QM_GUARDED_BY(mu_);  // id, name
  Prefs prefs_ QM_GUARDED_BY(mu_);
  std::optional<bool> startAtSignIn_ QM_GUARDED_BY(mu_);
  bool restart_ QM_GUARDED_BY(mu_) = false;
  bool down_ QM_GUARDED_BY(mu_) = false;
  bool hung_ QM_GUARDED_BY(mu_) = false;
  std::optional<std::set<std::string>> notices_ QM_GUARDED_BY(mu_);
  base::SysTime told_ QM_GUARDED_BY(mu_){};
  std::map<std::string, ToldAs> standsFor_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::attention
