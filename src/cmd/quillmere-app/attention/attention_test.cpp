/*
 * Drives a Desk through fakes for its five interfaces and a clock moved by hand, then checks the
 * menu rows, the badge, the notifications and the withdrawals. A typical test sends one session
 * list as the baseline and a second one that differs, since only a difference can raise a
 * notification. Rows are compared as text and chosen by label, so both the layout and the action
 * behind a row are covered.
 */
#include "cmd/quillmere-app/attention/attention.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::attention {
namespace {

using namespace std::chrono_literals;

// One object plays all five parts, so a test reads every effect in one place. menu and badge keep
// the latest drawing, while notified, withdrawn and acted add up over the whole test.
struct Fakes : Tray, Badge, Notifier, Window, Actions {
  Menu menu;
  // Starts at a value no count can have, so a badge of 0 proves that SetCount was called.
  int badge = -1;
  std::vector<Notice> notified;
  int withdrawn = 0;
  bool focused = false;
  std::vector<std::string> acted;

  void Show(const Menu& m) override { menu = m; }
  void SetCount(int n) override { badge = n; }
  void Notify(const Notice& n) override { notified.push_back(n); }
  void Withdraw() override { ++withdrawn; }
  bool Focused() override { return focused; }
  void Open() override { acted.push_back("open"); }
  void OpenSession(const std::string& id) override { acted.push_back("session " + id); }
  void Pair() override { acted.push_back("pair"); }
  void Quit() override { acted.push_back("quit"); }
  void RestartHost() override { acted.push_back("restart host"); }
  void RestartToUpdate() override { acted.push_back("restart to update"); }
  void SetStartAtSignIn(bool on) override { acted.push_back(std::string("sign-in ") + (on ? "true" : "false")); }

  // Flattens the menu to one string a row: "-" for a separator, brackets round a label, and "[x] "
  // or "[ ] " before a checkbox.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& i : menu.Items) {
      switch (i.Kind) {
        case ItemKind::Separator: out.push_back("-"); break;
        case ItemKind::Label: out.push_back("[" + i.Label + "]"); break;
        case ItemKind::Checkbox: out.push_back((i.Checked ? "[x] " : "[ ] ") + i.Label); break;
        case ItemKind::Plain: out.push_back(i.Label); break;
      }
    }
    return out;
  }
  void click(const std::string& label) {
    for (const auto& i : menu.Items) {
      if (i.Label == label) {
        // Separators and labels have no Choose, so clicking one fails the test here instead of
        // calling an empty function.
        ASSERT_TRUE(i.Choose) << label;
        i.Choose();
        return;
      }
    }
    FAIL() << "no row " << label;
  }
};

proto::Session S(std::string id, std::string state, std::string name = "", bool stuck = false,
                 std::string parent = "") {
  proto::Session s;
  s.ID = std::move(id);
  s.State = std::move(state);
  s.Name = std::move(name);
  s.StuckLong = stuck;
  s.ParentID = std::move(parent);
  return s;
}

// The fakes and the clock are declared before the Desk because its constructor already draws
// through them, and they must outlive it.
struct DeskTest : ::testing::Test {
  Fakes f;
  base::FakeClock clock;
  Desk desk{f, f, f, f, f, clock};
};

TEST_F(DeskTest, StartsWithTheBareMenu) {
  EXPECT_EQ(f.menu.Tooltip, "Quillmere");
  EXPECT_EQ(f.badge, 0);
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"Open Quillmere", "-", "Pair a device", "-", "Quit Quillmere"}));
}

// Two of the three sessions need the user, yet nothing is notified, as there is no earlier list to
// compare with. The nameless one appears as "A session" but still opens by its ID.
TEST_F(DeskTest, FirstListIsTheBaselineAndTheMenuNamesWhoWaits) {
  desk.SetStartAtSignIn(true);
  desk.Sessions({S("a", "waiting", "alpha"), S("b", "working", "beta"), S("c", "limited", "")});
  EXPECT_TRUE(f.notified.empty());
  EXPECT_EQ(f.menu.Tooltip, "Quillmere: 2 sessions need you");
  EXPECT_EQ(f.menu.Waiting, 2);
  EXPECT_EQ(f.badge, 2);
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"Open Quillmere", "-", "[Needs you]", "alpha", "A session", "-",
                                                "Pair a device", "[x] Start at sign-in", "-", "Quit Quillmere"}));
  f.click("A session");
  f.click("Start at sign-in");
  f.click("Pair a device");
  f.click("Quit Quillmere");
  // The checkbox was ticked, so choosing it asks for false.
  EXPECT_EQ(f.acted, (std::vector<std::string>{"session c", "sign-in false", "pair", "quit"}));

  desk.Sessions({S("a", "waiting", "alpha")});
  EXPECT_EQ(f.menu.Tooltip, "Quillmere: a session needs you");
}

TEST_F(DeskTest, OneNotificationStandsForAllRaisedInOneListUntilAllLeave) {
  desk.Sessions({S("a", "working", "alpha"), S("b", "working", "beta"), S("c", "idle")});
  desk.Sessions({S("a", "waiting", "alpha"), S("b", "waiting", "beta"), S("c", "idle")});
  ASSERT_EQ(f.notified.size(), 1u);
  // Both sessions were raised by the same list; b comes later in it, so the notification carries
  // b's ID.
  EXPECT_EQ(f.notified[0], (Notice{"b", "Quillmere", "Something needs you"}));

  // a has moved on but b has not, so the notification stays.
  desk.Sessions({S("a", "working", "alpha"), S("b", "waiting", "beta"), S("c", "idle")});
  EXPECT_EQ(f.withdrawn, 0);
  // An unrelated change does not touch it either.
  desk.Sessions({S("a", "working", "alpha"), S("b", "waiting", "beta"), S("c", "working")});
  EXPECT_EQ(f.withdrawn, 0);
  // b is missing from the list altogether, which counts as moving on and leaves nothing to stand
  // for.
  desk.Sessions({S("a", "working", "alpha"), S("c", "working")});
  EXPECT_EQ(f.withdrawn, 1);
  // Nothing stands any more, so a further change must not withdraw a second time.
  desk.Sessions({S("a", "working", "alpha"), S("c", "idle")});
  EXPECT_EQ(f.withdrawn, 1);
}

TEST_F(DeskTest, SpacingJoinsLateSessionsAndDropsThemOnceWithdrawn) {
  desk.Sessions({S("a", "working"), S("b", "working"), S("c", "working")});
  desk.Sessions({S("a", "waiting"), S("b", "working"), S("c", "working")});
  ASSERT_EQ(f.notified.size(), 1u);

  // 5 s is within the spacing: b becoming waiting joins the notification for a and shows none of
  // its own.
  clock.Advance(5s);
  desk.Sessions({S("a", "waiting"), S("b", "waiting"), S("c", "working")});
  EXPECT_EQ(f.notified.size(), 1u);
  // It now stands for b as well: a leaving is not enough.
  desk.Sessions({S("a", "working"), S("b", "waiting"), S("c", "working")});
  EXPECT_EQ(f.withdrawn, 0);
  desk.Sessions({S("a", "working"), S("b", "working"), S("c", "working")});
  EXPECT_EQ(f.withdrawn, 1);

  // Withdrawn inside the spacing: a new one is never shown, though the tray shows it.
  desk.Sessions({S("a", "working"), S("b", "working"), S("c", "waiting", "gamma")});
  EXPECT_EQ(f.notified.size(), 1u);
  // The spacing holds back notifications only; the count is redrawn with each list.
  EXPECT_EQ(f.badge, 1);

  clock.Advance(3s);  // 8 s after the first: the spacing is over
  desk.Sessions({S("a", "waiting"), S("b", "working"), S("c", "waiting", "gamma")});
  ASSERT_EQ(f.notified.size(), 2u);
  // Only a is raised by this list. c was already waiting in the one before, so the end of the
  // spacing does not bring it up again.
  EXPECT_EQ(f.notified[1].SessionID, "a");
}

// Each case sends one session before and after a change, with its own choices, and expects either
// one exact text or silence. "stuck while waiting" shows that the flag raises even when the state
// stays the same, and "idle from waiting" that finishing counts only after working.
TEST_F(DeskTest, RaisesAndBodies) {
  struct Case {
    std::string name;
    proto::Session before, after;
    Prefs prefs;
    std::optional<std::string> body;  // none: nothing shown
  };
  // Names are on in most cases so that the text shows which reason was picked; without them each
  // reason reads the same.
  Prefs names;
  names.Names = true;
  Prefs finished = names;
  finished.Finished = true;
  Prefs noHelpers;
  noHelpers.Helpers = false;
  Prefs off;
  off.Notify = false;
  const Case cases[] = {
      {"waiting", S("x", "working", "n"), S("x", "waiting", "n"), names, "n is waiting"},
      {"limited", S("x", "working", "n"), S("x", "limited", "n"), names, "n is out of Claude usage"},
      {"stuck", S("x", "working", "n"), S("x", "waiting", "n", true), names, "n may be stuck"},
      {"stuck while waiting", S("x", "waiting", "n"), S("x", "waiting", "n", true), names, "n may be stuck"},
      {"no names", S("x", "working", "n"), S("x", "waiting", "n"), Prefs{}, "Something needs you"},
      {"finished on", S("x", "working", "n"), S("x", "idle", "n"), finished, "n has finished"},
      {"finished off", S("x", "working", "n"), S("x", "finished", "n"), names, std::nullopt},
      {"helper", S("x", "working", "n", false, "p"), S("x", "idle", "n", false, "p"), names, "n has finished"},
      {"helper, helpers off", S("x", "working", "n", false, "p"), S("x", "idle", "n", false, "p"), noHelpers,
       std::nullopt},
      {"idle from waiting", S("x", "waiting", "n"), S("x", "idle", "n"), finished, std::nullopt},
      {"still waiting", S("x", "waiting", "n"), S("x", "waiting", "n"), names, std::nullopt},
      {"notify off", S("x", "working", "n"), S("x", "waiting", "n"), off, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh fakes, clock and Desk for each case, so that neither the spacing nor an earlier
    // baseline carries over.
    Fakes g;
    base::FakeClock clk;
    Desk d(g, g, g, g, g, clk);
    d.SetPrefs(c.prefs);
    d.Sessions({c.before});
    d.Sessions({c.after});
    if (c.body) {
      // Stops the test here if nothing came, because the next line reads the first element.
      ASSERT_EQ(g.notified.size(), 1u) << c.name;
      EXPECT_EQ(g.notified[0], (Notice{"x", "Quillmere", *c.body})) << c.name;
    } else {
      EXPECT_TRUE(g.notified.empty()) << c.name;
    }
  }
}

TEST_F(DeskTest, ClearingStuckWithdrawsOnlyWhatWasToldAsStuck) {
  desk.Sessions({S("a", "working"), S("b", "working")});
  desk.Sessions({S("a", "waiting", "", true), S("b", "working")});
  ASSERT_EQ(f.notified.size(), 1u);
  // The state is still waiting, but a was told as stuck and no longer is, which is enough to
  // withdraw.
  desk.Sessions({S("a", "waiting"), S("b", "working")});
  EXPECT_EQ(f.withdrawn, 1);

  // Told about while not stuck: stuck coming and going (raising nothing, with
  // notifications off) leaves it standing.
  clock.Advance(10s);
  // After 10 s the spacing is over. Only b is new here, so the second notification stands for b
  // alone, recorded as not stuck.
  desk.Sessions({S("a", "waiting"), S("b", "waiting")});
  ASSERT_EQ(f.notified.size(), 2u);
  Prefs off;
  off.Notify = false;
  // With notifications on, the next list would raise b again and record it as stuck, and clearing
  // the flag would then withdraw.
  desk.SetPrefs(off);
  desk.Sessions({S("a", "waiting"), S("b", "waiting", "", true)});
  desk.Sessions({S("a", "waiting"), S("b", "waiting")});
  EXPECT_EQ(f.withdrawn, 1);
  // A change of state does end it, even with notifications off: withdrawing does not depend on
  // that choice.
  desk.Sessions({S("a", "waiting"), S("b", "idle")});
  EXPECT_EQ(f.withdrawn, 2);
}

// Nine of the eleven get rows of their own and 11 - 9 = 2 go into the last one, while the badge
// counts them all. The "more" row opens the window, not a session.
TEST_F(DeskTest, ElevenWaitingShowNineAndTheRest) {
  std::vector<proto::Session> list;
  for (int i = 0; i < 11; ++i) list.push_back(S("id" + std::to_string(i), "waiting", "s" + std::to_string(i)));
  desk.Sessions(list);
  auto rows = f.rows();
  std::vector<std::string> want{"Open Quillmere", "-", "[Needs you]"};
  for (int i = 0; i < 9; ++i) want.push_back("s" + std::to_string(i));
  want.insert(want.end(), {"2 more", "-", "Pair a device", "-", "Quit Quillmere"});
  EXPECT_EQ(rows, want);
  EXPECT_EQ(f.badge, 11);
  f.click("2 more");
  f.click("s8");
  EXPECT_EQ(f.acted, (std::vector<std::string>{"open", "session id8"}));
}

TEST_F(DeskTest, FocusedWindowGetsNoNotificationButTheTrayAndBadgeMove) {
  desk.Sessions({S("a", "working")});
  // Focus is asked for when something is raised, so setting it after the baseline is soon enough.
  f.focused = true;
  desk.Sessions({S("a", "waiting", "alpha")});
  EXPECT_TRUE(f.notified.empty());
  EXPECT_EQ(f.badge, 1);
  EXPECT_EQ(f.menu.Tooltip, "Quillmere: a session needs you");
  // What was not shown is not held against the spacing.
  f.focused = false;
  // a has to leave waiting first, or the next list would show no change. The clock has not moved,
  // so the notification below proves that the suppressed one did not start the spacing.
  desk.Sessions({S("a", "working")});
  desk.Sessions({S("a", "waiting", "alpha")});
  EXPECT_EQ(f.notified.size(), 1u);
}

TEST_F(DeskTest, DownAndHungShowTheReducedMenuAndReconnectingIsABaseline) {
  desk.SetStartAtSignIn(false);
  desk.SetRestartPending(true);
  // Gives the Desk a waiting session, so that the badge of 0 after the disconnection shows the
  // list was dropped.
  desk.Sessions({S("a", "waiting", "alpha")});
  desk.Disconnected();
  EXPECT_EQ(f.menu.Tooltip, "Quillmere is not running: starting it again");
  EXPECT_EQ(f.badge, 0);
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"Open Quillmere", "Restart to update", "-",
                                                "[Quillmere is not running: starting it again]", "-",
                                                "Quit Quillmere"}));
  f.click("Restart to update");

  // The Desk is now both down and hung, and the hung wording must win. Its restart row appears
  // only in this state.
  desk.SetHung(true);
  EXPECT_EQ(f.menu.Tooltip, "Quillmere is not answering");
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"Open Quillmere", "Restart to update", "-",
                                                "[Quillmere is not answering]", "Restart Quillmere…", "-",
                                                "Quit Quillmere"}));
  f.click("Restart Quillmere…");
  desk.SetHung(false);

  desk.Connected();
  // b was never seen before and a was waiting before the break, yet neither is told about: the
  // list after a disconnection is a baseline.
  desk.Sessions({S("a", "waiting", "alpha"), S("b", "waiting", "beta")});
  EXPECT_TRUE(f.notified.empty());
  EXPECT_EQ(f.badge, 2);
  EXPECT_EQ(f.rows().back(), "Quit Quillmere");
  // The last three rows are the checkbox, a separator and Quit, so the checkbox is third from the
  // end. It is unticked but present, because false was set explicitly.
  EXPECT_EQ(f.rows()[f.rows().size() - 3], "[ ] Start at sign-in");
  EXPECT_EQ(f.acted, (std::vector<std::string>{"restart to update", "restart host"}));
}

// Notifications are switched off throughout, which shows that the notice about a device added by
// email does not follow that choice.
TEST_F(DeskTest, EmailDeviceNoticesAfterTheFirstList) {
  Prefs off;
  off.Notify = false;
  desk.SetPrefs(off);
  desk.DeviceNotices({{"n1", "email"}});
  EXPECT_TRUE(f.notified.empty());
  // n2 is new but of another kind, so it stays silent.
  desk.DeviceNotices({{"n1", "email"}, {"n2", "revoked"}});
  EXPECT_TRUE(f.notified.empty());
  // n1 is known and n2 is of the wrong kind, leaving n3 as the one that is told.
  desk.DeviceNotices({{"n1", "email"}, {"n2", "revoked"}, {"n3", "email"}});
  ASSERT_EQ(f.notified.size(), 1u);
  EXPECT_EQ(f.notified[0], (Notice{"", "Quillmere", "A device was added by email"}));

  // n4 is a new email notice, so the focused window is the only thing that keeps it quiet.
  f.focused = true;
  desk.DeviceNotices({{"n4", "email"}});
  EXPECT_EQ(f.notified.size(), 1u);

  // After a reconnection the first list is a baseline again.
  f.focused = false;
  // Disconnecting forgets the known IDs, so n5 is taken as already known when it arrives.
  desk.Disconnected();
  desk.Connected();
  desk.DeviceNotices({{"n5", "email"}});
  EXPECT_EQ(f.notified.size(), 1u);
}

// The empty title and body show that the session ID alone decides: with one the session opens,
// without one just the window.
TEST_F(DeskTest, ClicksOpenWhatTheNotificationNames) {
  desk.Clicked(Notice{"abc", "", ""});
  desk.Clicked(Notice{});
  EXPECT_EQ(f.acted, (std::vector<std::string>{"session abc", "open"}));
}

}  // namespace
}  // namespace qm::attention
