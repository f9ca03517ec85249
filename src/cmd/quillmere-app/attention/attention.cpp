/*
 * Turns session lists, device notices and connection changes into a tray menu, a badge count and
 * notifications. Public methods change state under mu_ and, where the menu depends on it, call
 * redraw, which takes a snapshot and draws with mu_ released. Sessions compares each list with the
 * last to find sessions that began to need the user; the first list after a start or a
 * Disconnected is only a baseline. standsFor_ remembers which sessions the shown notification
 * speaks for, so that it is withdrawn once they have all moved on.
 */
#include "cmd/quillmere-app/attention/attention.hpp"

#include <chrono>

namespace qm::attention {

namespace {

constexpr size_t NamedRows = 9;
// Notifications about sessions come at most once in this long.
constexpr auto Spacing = std::chrono::nanoseconds(7'999'999'999);

bool waitingState(std::string_view s) { return s == proto::state::Waiting || s == proto::state::Limited; }

std::string bodyOf(const proto::Session& s, bool names) {
  if (!names) return "Something needs you";
  // Tested before the state, because a session can be stuck and waiting at once.
  if (s.StuckLong) return s.Name + " may be stuck";
  if (s.State == proto::state::Waiting) return s.Name + " is waiting";
  if (s.State == proto::state::Limited) return s.Name + " is out of Claude usage";
  return s.Name + " has finished";
}

}  // namespace

bool NeedsYou(const proto::Session& s) { return waitingState(s.State) || s.StuckLong; }

Desk::Desk(Tray& tray, Badge& badge, Notifier& notifier, Window& window, Actions& actions,
           const base::Clock& clock)
    : tray_(tray), badge_(badge), notifier_(notifier), window_(window), actions_(actions), clock_(clock) {
  redraw();
}

void Desk::Sessions(const std::vector<proto::Session>& list) {
  std::vector<const proto::Session*> raised;
  bool dealt = false;
  base::SysTime now;
  {
    base::Lock l(mu_);
    // If this comes out unset there is nothing to compare with, and the list raises nothing.
    auto prevStates = std::move(states_);
    auto prevStuck = std::move(stuck_);
    states_.emplace();
    stuck_.clear();
    waiting_.clear();
    for (const auto& s : list) {
      (*states_)[s.ID] = s.State;
      if (s.StuckLong) stuck_.insert(s.ID);
      if (NeedsYou(s)) waiting_.emplace_back(s.ID, s.Name);
    }
    if (prevStates && prefs_.Notify) {
      for (const auto& s : list) {
        auto was = prevStates->find(s.ID);
        bool raises = false;
        // A stuck session is raised when the flag appears. While it stays stuck, a change of state
        // raises nothing more.
        if (s.StuckLong) {
          raises = !prevStuck.contains(s.ID);
        } else if (waitingState(s.State)) {
          // A session not seen before counts, and so does a move from waiting to limited.
          raises = was == prevStates->end() || was->second != s.State;
        } else if (was != prevStates->end() && was->second == proto::state::Working &&
                   (s.State == proto::state::Idle || s.State == proto::state::Finished)) {
          // With the default choices, only a session that has a parent is told about when it
          // finishes.
          raises = prefs_.Finished || (prefs_.Helpers && !s.ParentID.empty());
        }
        if (raises) raised.push_back(&s);
      }
    }
    now = clock_.Now();
    // Runs before newly raised sessions are recorded, so the notification is judged by those it
    // already stood for.
    dealt = dealtWith(list);
  }
  redraw();
  if (dealt) notifier_.Withdraw();
  // Returning here leaves told_ alone, so news held back by focus does not start the spacing.
  if (raised.empty() || window_.Focused()) return;

  std::optional<Notice> show;
  {
    base::Lock l(mu_);
    // Spacing is one nanosecond short of 8 s, so with the strict comparison a list exactly 8 s
    // after the last notification gets through.
    if (now - told_ > Spacing) {
      told_ = now;
      standsFor_.clear();
      for (const auto* s : raised) standsFor_[s->ID] = ToldAs{s->State, s->StuckLong};
      // The last raised session in list order gives the ID and the text, though the notification
      // stands for them all.
      const auto& last = *raised.back();
      show = Notice{last.ID, "Quillmere", bodyOf(last, prefs_.Names)};
    } else if (!standsFor_.empty()) {
      // Within the spacing, late sessions join the notification still standing and keep it up
      // until they move on too. If it was already withdrawn, they are not recorded.
      for (const auto* s : raised) standsFor_[s->ID] = ToldAs{s->State, s->StuckLong};
    }
  }
  if (show) notifier_.Notify(*show);
}

// Forgets sessions that are gone, changed state, or were told as stuck and no longer are. An
// already empty map returns false, so one notification is withdrawn only once.
bool Desk::dealtWith(const std::vector<proto::Session>& list) {
  if (standsFor_.empty()) return false;
  std::map<std::string_view, const proto::Session*> byID;
  for (const auto& s : list) byID.emplace(s.ID, &s);
  std::erase_if(standsFor_, [&](const auto& kv) {
    auto it = byID.find(kv.first);
    if (it == byID.end()) return true;
    const auto& s = *it->second;
    return s.State != kv.second.state || (kv.second.stuck && !s.StuckLong);
  });
  return standsFor_.empty();
}

void Desk::DeviceNotices(const std::vector<DeviceNotice>& notices) {
  bool news = false;
  {
    base::Lock l(mu_);
    std::set<std::string> ids;
    for (const auto& n : notices) {
      ids.insert(n.ID);
      // Neither prefs_ nor the spacing is consulted for these. An unset notices_ makes the first
      // list a baseline.
      if (notices_ && !notices_->contains(n.ID) && n.Kind == "email") news = true;
    }
    notices_ = std::move(ids);
    // The window is asked under the lock here so that the notification about to
    // be shown and what it stands for agree.
    if (news && window_.Focused()) news = false;
    // The new notification is about no session, so later session lists must not withdraw it.
    if (news) standsFor_.clear();
  }
  if (news) notifier_.Notify(Notice{"", "Quillmere", "A device was added by email"});
}

void Desk::Connected() {
  bool was;
  {
    base::Lock l(mu_);
    was = down_;
    down_ = false;
  }
  if (was) redraw();
}

void Desk::Disconnected() {
  {
    base::Lock l(mu_);
    // Unset, not empty: against an empty map each waiting session of the next list would look new.
    states_.reset();
    stuck_.clear();
    notices_.reset();
    waiting_.clear();
    down_ = true;
  }
  redraw();
}

void Desk::SetHung(bool on) {
  bool changed;
  {
    base::Lock l(mu_);
    changed = hung_ != on;
    hung_ = on;
  }
  if (changed) redraw();
}

void Desk::SetPrefs(const Prefs& p) {
  base::Lock l(mu_);
  prefs_ = p;
}

void Desk::SetStartAtSignIn(bool on) {
  bool same;
  {
    base::Lock l(mu_);
    // An unset value equals neither true nor false, so the first call redraws even for false and
    // brings in the checkbox.
    same = startAtSignIn_ == on;
    startAtSignIn_ = on;
  }
  if (!same) redraw();
}

void Desk::SetRestartPending(bool on) {
  bool changed;
  {
    base::Lock l(mu_);
    changed = restart_ != on;
    restart_ = on;
  }
  if (changed) redraw();
}

void Desk::Clicked(const Notice& n) {
  if (n.SessionID.empty()) {
    actions_.Open();
  } else {
    actions_.OpenSession(n.SessionID);
  }
}

void Desk::redraw() {
  // Held from snapshot to drawing, so that two threads cannot draw in the reverse order and leave
  // the older menu up. The badge and tray must not call back into a method that redraws.
  base::Lock d(drawing_);
  Menu m;
  {
    base::Lock l(mu_);
    m.Waiting = static_cast<int>(waiting_.size());
    if (m.Waiting == 0) {
      m.Tooltip = "Quillmere";
    } else if (m.Waiting == 1) {
      m.Tooltip = "Quillmere: a session needs you";
    } else {
      m.Tooltip = "Quillmere: " + std::to_string(m.Waiting) + " sessions need you";
    }
    m.Items = items();
    if (hung_) {
      m.Tooltip = "Quillmere is not answering";
    } else if (down_) {
      m.Tooltip = "Quillmere is not running: starting it again";
    }
  }
  badge_.SetCount(m.Waiting);
  tray_.Show(m);
}

std::vector<Item> Desk::items() {
  // Rows capture this pointer and copies of IDs, not the Desk, so a menu the tray keeps still
  // works after waiting_ has changed.
  Actions* a = &actions_;
  auto plain = [](std::string label, std::function<void()> f) {
    return Item{ItemKind::Plain, std::move(label), false, std::move(f)};
  };
  auto sep = [] { return Item{ItemKind::Separator, "", false, nullptr}; };
  auto label = [](std::string text) { return Item{ItemKind::Label, std::move(text), false, nullptr}; };

  std::vector<Item> rows;
  rows.push_back(plain("Open Quillmere", [a] { a->Open(); }));
  if (restart_) rows.push_back(plain("Restart to update", [a] { a->RestartToUpdate(); }));
  if (!waiting_.empty()) {
    rows.push_back(sep());
    rows.push_back(label("Needs you"));
    for (size_t i = 0; i < waiting_.size() && i < NamedRows; ++i) {
      const std::string& id = waiting_[i].first;
      const std::string& name = waiting_[i].second;
      rows.push_back(plain(name.empty() ? "A session" : name, [a, id] { a->OpenSession(id); }));
    }
    if (waiting_.size() > NamedRows) {
      rows.push_back(plain(std::to_string(waiting_.size() - NamedRows) + " more", [a] { a->Open(); }));
    }
  }
  // This shorter menu leaves out pairing and the sign-in choice. Hung is tested before down, as in
  // the tooltip.
  if (down_ || hung_) {
    rows.push_back(sep());
    if (hung_) {
      rows.push_back(label("Quillmere is not answering"));
      rows.push_back(plain("Restart Quillmere…", [a] { a->RestartHost(); }));
    } else {
      rows.push_back(label("Quillmere is not running: starting it again"));
    }
    rows.push_back(sep());
    rows.push_back(plain("Quit Quillmere", [a] { a->Quit(); }));
    return rows;
  }
  rows.push_back(sep());
  rows.push_back(plain("Pair a device", [a] { a->Pair(); }));
  if (startAtSignIn_) {
    bool on = *startAtSignIn_;
    // Choosing the row asks for the opposite of what it shows; the tick itself changes when
    // SetStartAtSignIn is called on the Desk.
    rows.push_back(Item{ItemKind::Checkbox, "Start at sign-in", on, [a, on] { a->SetStartAtSignIn(!on); }});
  }
  rows.push_back(sep());
  rows.push_back(plain("Quit Quillmere", [a] { a->Quit(); }));
  return rows;
}

}  // namespace qm::attention
