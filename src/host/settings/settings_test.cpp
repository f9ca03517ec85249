/*
 * Tests reading, patching and tidying the settings, first on an in-memory config, then through
 * server connections and on a real "config.json". The in-memory config holds JSON text, counts its
 * writes and can be told to fail, so a test can plant damaged values and see whether anything was
 * stored. Expected records are mostly compared as JSON or as whole groups. The later tests cover
 * who receives change events, the order of events under parallel saves, and a read answered while
 * a save is held up inside the file store.
 */
#include "host/settings/settings.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/host.hpp"
#include "host/api/errors.hpp"
#include "host/api/testutil_test.hpp"
#include "host/files/projects.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/ws.hpp"
#include "lib/store/store.hpp"

namespace qm::settings {
namespace {

using Json = nlohmann::json;

// The top-level keys of a configuration file, in memory.
class MemConfig : public Config {
 public:
  // JSON text by top-level key; tests write to it directly to plant stored values. The transparent
  // comparison lets find take a string_view.
  std::map<std::string, std::string, std::less<>> keys;
  // Counts successful writes only, as SetValue returns before this when failWrites is set.
  int writes = 0;
  bool failWrites = false;

  Error Value(std::string_view key, json::RawJSON& dest) const override {
    auto it = keys.find(key);
    // An absent key is a success that leaves dest untouched, as Saved requires.
    if (it == keys.end()) return {};
    return json::DecodeInto(it->second, dest);
  }
  Status SetValue(std::string_view key, const json::RawJSON& value) override {
    if (failWrites) return Fail(base::New("write config.json: no space left on device"));
    ++writes;
    keys[std::string(key)] = json::Encode(value);
    return {};
  }
  Json stored() const { return Json::parse(keys.at("settings")); }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Text that does not
// decode fails the test and gives an empty patch.
proto::SettingsPatch patch(std::string_view text) {
  auto p = json::Decode<proto::SettingsPatch>(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : proto::SettingsPatch{};
}

Json asJson(const proto::Settings& s) { return Json::parse(json::Encode(s)); }

// The readable store comes first to show that Current passes stored values on; without it, the
// second half would also pass if Current returned the defaults every time.
TEST(Settings, CurrentIsTheDefaultsWhenTheSettingsCannotBeRead) {
  MemConfig saved;
  saved.keys["settings"] = R"({"accent":"#b18cff","memoryAsk":false})";
  Store readable(saved);
  EXPECT_EQ(readable.Current().Accent, "#b18cff");
  EXPECT_FALSE(readable.Current().MemoryAsk);

  MemConfig broken;
  // A lone brace is not JSON, so Read fails instead of falling back field by field.
  broken.keys["settings"] = "{";
  Store unreadable(broken);
  ASSERT_FALSE(unreadable.Get().has_value());
  EXPECT_EQ(asJson(unreadable.Current()), asJson(Defaults()));
}

TEST(Settings, DefaultsWhenNothingIsStored) {
  const Json want = Json::parse(R"({
    "accent":"#5b83ff","shortcuts":{},"macShortcuts":{},
    "terminal":{"fontSize":12.5,"scrollback":10000,"cursor":"block","cursorBlink":true},
    "editor":{"foldGutter":true,"inlayHints":false,"stickyLines":true},
    "updateCheck":true,"history":{"keepDays":30,"maxMB":256},
    "todo":["TODO","FIXME","HACK","XXX"],"debug":{"jsDebug":""},"memoryAsk":true})");
  MemConfig none;
  // A stored null must read just like an absent key: as the defaults, without a failure.
  MemConfig nullValue;
  nullValue.keys["settings"] = "null";
  for (MemConfig* c : {&none, &nullValue}) {
    auto s = Read(*c);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(asJson(*s), want);
    // Comparing the encoded text also covers the order of the fields, which the parsed comparison
    // above ignores.
    EXPECT_EQ(json::Encode(*s), json::Encode(Defaults()));
  }
  // The field order of the record is the order clients see.
  EXPECT_EQ(json::Encode(Defaults()).substr(0, 36), R"({"accent":"#5b83ff","shortcuts":{},")");
}

// A damaged group reads as its default; every other group keeps its stored value.
TEST(Settings, DamagedGroupFallsBackAlone) {
  // Each value here differs from its default, so a test that finds it again knows it was read and
  // not filled in.
  const std::string good = R"("accent":"#b18cff","updateCheck":false,"memoryAsk":false,"editor":{"foldGutter":false,"inlayHints":true,"stickyLines":false})";
  struct Row {
    std::string stored;           // the damaged part, besides the good groups
    std::string group;            // the group that must read as its default
  };
  // Most rows break one limit and keep the other fields good: 999 lines is one below the minimum,
  // and 5000 MB is above 4096. The good fields differ from the defaults too, so a group equal to
  // its default shows that it was replaced whole. The rows with "big" and 7 hold a wrong JSON type
  // instead, which is caught while decoding and not by the range checks.
  const Row rows[] = {
      {R"("terminal":{"fontSize":20,"scrollback":5000,"cursor":"bar","cursorBlink":false})", "terminal"},
      {R"("terminal":{"fontSize":12,"scrollback":999,"cursor":"bar","cursorBlink":false})", "terminal"},
      {R"("terminal":{"fontSize":12,"scrollback":5000,"cursor":"beam","cursorBlink":false})", "terminal"},
      {R"("terminal":"big")", "terminal"},
      {R"("history":{"keepDays":0,"maxMB":100})", "history"},
      {R"("history":{"keepDays":10,"maxMB":5000})", "history"},
      {R"("todo":[])", "todo"},
      {R"("todo":["TODO","TODO"])", "todo"},
      {R"("todo":["TODO",7])", "todo"},
      {R"("todo":["a-b"])", "todo"},
      {R"("debug":{"jsDebug":"dapDebugServer.js"})", "debug"},
      {R"("debug":{"jsDebug":"/opt/js\u0007debug"})", "debug"},
  };
  for (const auto& r : rows) {
    MemConfig c;
    c.keys["settings"] = "{" + good + "," + r.stored + "}";
    auto s = Read(c);
    ASSERT_TRUE(s.has_value()) << r.stored;
    Json got = asJson(*s), def = asJson(Defaults());
    EXPECT_EQ(got[r.group], def[r.group]) << r.stored;
    EXPECT_EQ(got["accent"], "#b18cff") << r.stored;
    EXPECT_EQ(got["updateCheck"], false) << r.stored;
    EXPECT_EQ(got["memoryAsk"], false) << r.stored;
    EXPECT_EQ(got["editor"]["inlayHints"], true) << r.stored;
    // The stored object is left as it is.
    EXPECT_EQ(c.writes, 0);
  }

  // A black accent falls back alone; a text where a number belongs keeps that
  // field's default and the rest of its group.
  MemConfig c;
  // Contrast with the rows above: a font size of the wrong type loses only that field, while one
  // out of range loses the group.
  c.keys["settings"] = R"({"accent":"#000000","terminal":{"fontSize":"big","scrollback":2000,"cursor":"bar","cursorBlink":false},
                           "history":{"keepDays":7,"maxMB":64},"todo":["NOTE"],"debug":{"jsDebug":"/opt/js/dap.js"}})";
  auto s = Read(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Accent, "#5b83ff");
  // 12.5 is the default; the other three values are the stored ones.
  EXPECT_EQ(s->Terminal, (proto::TerminalSettings{12.5, 2000, "bar", false}));
  EXPECT_EQ(s->History, (proto::HistorySettings{7, 64}));
  EXPECT_EQ(s->Todo, std::vector<std::string>{"NOTE"});
  EXPECT_EQ(s->Debug.JSDebug, "/opt/js/dap.js");

  // A stored value that is not an object at all gives the defaults, no failure.
  c.keys["settings"] = R"("everything")";
  s = Read(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, Defaults());
}

TEST(Settings, StoredShortcutsLoseOnlyTheirBadEntries) {
  MemConfig c;
  // "files" and "save" want the same chord, and "files" comes first in byte order, so it keeps it.
  // "nonsense" is no known action, and Ctrl is no accepted modifier. "Mod+Alt+KeyS" passes only
  // because it is in the Mac map.
  c.keys["settings"] = R"({"shortcuts":{"save":"Mod+KeyS","files":"Mod+KeyS","nonsense":"Mod+KeyP","team":"Ctrl+KeyT","dock":"Alt+Minus"},
                           "macShortcuts":{"save":"Mod+Alt+KeyS","nonsense":"Mod+KeyQ"},"future":{"kept":[1,2.5,"x"]}})";
  auto s = Read(c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Shortcuts, (proto::ShortcutMap{{"dock", "Alt+Minus"}, {"files", "Mod+KeyS"}}));
  EXPECT_EQ(s->MacShortcuts, (proto::ShortcutMap{{"save", "Mod+Alt+KeyS"}}));

  // A change of the accent alone rewrites the object: the unknown action and the
  // unknown top-level key survive, the dropped binding of save does not.
  Store st(c);
  auto after = st.Set(patch(R"({"accent":"#56c2a8"})"));
  ASSERT_TRUE(after.has_value());
  Json stored = c.stored();
  EXPECT_EQ(stored["accent"], "#56c2a8");
  // "nonsense" comes back from the stored text because no binding in use has its chord. "team" and
  // "save" are known actions, so their dropped bindings are not restored.
  EXPECT_EQ(stored["shortcuts"], Json::parse(R"({"dock":"Alt+Minus","files":"Mod+KeyS","nonsense":"Mod+KeyP"})"));
  EXPECT_EQ(stored["macShortcuts"], Json::parse(R"({"save":"Mod+Alt+KeyS","nonsense":"Mod+KeyQ"})"));
  EXPECT_EQ(stored["future"], Json::parse(R"({"kept":[1,2.5,"x"]})"));
  EXPECT_EQ(after->Shortcuts, s->Shortcuts);

  // An unknown action whose chord the new map takes is dropped; a stored map that
  // is not a map of texts leaves the new map alone.
  ASSERT_TRUE(st.Set(patch(R"({"shortcuts":{"save":"Mod+KeyP"}})")).has_value());
  // The patch replaced the whole map, so "dock" and "files" are gone. "nonsense" held "Mod+KeyP",
  // which "save" has now taken.
  EXPECT_EQ(c.stored()["shortcuts"], Json::parse(R"({"save":"Mod+KeyP"})"));
  // Planted behind the store's back; Set sees it because it reads the config again instead of
  // using its snapshot.
  c.keys["settings"] = R"({"macShortcuts":{"nonsense":7,"other":"Mod+KeyZ"}})";
  ASSERT_TRUE(st.Set(patch(R"({"macShortcuts":{"save":"Mod+KeyS"}})")).has_value());
  // The 7 makes the old map unreadable as a map of texts, so "other" is lost with it although its
  // own chord is free.
  EXPECT_EQ(c.stored()["macShortcuts"], Json::parse(R"({"save":"Mod+KeyS"})"));
}

// Every check of a patch, with its code and sentence. A refused patch writes
// nothing, whatever else it holds.
TEST(Settings, RefusedPatches) {
  const std::string chord =
      "a shortcut is Mod or Alt with a letter, digit or function key, Alt with -, =, [ or ], or Mod with [, ] or a comma";
  const std::string whole = "give the whole path to js-debug's dapDebugServer.js, or to the program that starts it";
  std::string words21 = "[";
  // Builds W0 to W20, which is 21 distinct valid words, one more than allowed, so only the count
  // can be refused.
  for (int i = 0; i < 21; ++i) words21 += std::string(i ? "," : "") + "\"W" + std::to_string(i) + "\"";
  words21 += "]";
  struct Row {
    std::string patch, code, message;
  };
  const Row rows[] = {
      {R"({"accent":"#000000","todo":["NOTE"]})", "invalid", "that accent colour is not available"},
      {R"({"shortcuts":{"nonsense":"Mod+KeyP"}})", "invalid", "unknown shortcut action"},
      {R"({"shortcuts":{"save":"Mod+Alt+KeyS"}})", "invalid", chord},
      {R"({"shortcuts":{"save":"Ctrl+KeyS"}})", "invalid", chord},
      {R"({"shortcuts":{"save":"Mod+F13"}})", "invalid", chord},
      {R"({"shortcuts":{"save":"mod+keys"}})", "invalid", chord},
      {R"({"shortcuts":{"save":"Mod+KeyS","files":"Mod+KeyS"}})", "invalid", "two actions have the same shortcut"},
      {R"({"macShortcuts":{"save":"Mod+Alt+Minus"}})", "invalid", chord},
      {R"({"macShortcuts":{"back":"Mod+BracketLeft","forward":"Mod+BracketLeft"}})", "invalid",
       "two actions have the same shortcut"},
      {R"({"terminal":{"fontSize":10.5,"scrollback":5000,"cursor":"bar","cursorBlink":true}})", "invalid",
       "the terminal font size is 11 to 18"},
      {R"({"terminal":{"scrollback":5000,"cursor":"bar","cursorBlink":true}})", "invalid",
       "the terminal font size is 11 to 18"},
      {R"({"terminal":{"fontSize":18,"scrollback":100001,"cursor":"bar","cursorBlink":true}})", "invalid",
       "scrollback is 1000 to 100000 lines"},
      {R"({"terminal":{"fontSize":11,"scrollback":1000,"cursor":"Block","cursorBlink":true}})", "invalid",
       "the cursor is block, bar or underline"},
      {R"({"history":{"keepDays":366,"maxMB":100}})", "invalid", "local history keeps 1 to 365 days"},
      {R"({"history":{"keepDays":365,"maxMB":15}})", "invalid", "local history holds 16 to 4096 MB"},
      {R"({"todo":[]})", "invalid", "TODO needs 1 to 20 words"},
      {R"({"todo":)" + words21 + "}", "invalid", "TODO needs 1 to 20 words"},
      {R"({"todo":["TODO","FIX-ME"]})", "invalid", "a TODO word is up to 40 letters, digits or _"},
      {R"({"todo":["TODO",""]})", "invalid", "a TODO word is up to 40 letters, digits or _"},
      {R"({"todo":[")" + std::string(41, 'A') + R"("]})", "invalid", "a TODO word is up to 40 letters, digits or _"},
      {R"({"todo":["TODO","FIXME","TODO"]})", "invalid", "TODO is listed twice"},
      {R"({"debug":{"jsDebug":"/)" + std::string(1024, 'a') + R"("}})", "too_large", "a path is at most 1024 bytes"},
      {R"({"debug":{"jsDebug":"js-debug-adapter"}})", "invalid", whole},
      {R"({"debug":{"jsDebug":"/opt/js\tdebug"}})", "invalid", whole},
      {R"({"debug":{"jsDebug":"/opt/js\u0085debug"}})", "invalid", whole},
  };
  for (const auto& r : rows) {
    MemConfig c;
    c.keys["settings"] = R"({"todo":["TODO"]})";
    // Each row has its own config and store, so a patch that slipped through could not affect the
    // next row.
    Store st(c);
    auto got = st.Set(patch(r.patch));
    ASSERT_FALSE(got.has_value()) << r.patch;
    // AsCoded gives null for an error without a code, so this also shows that the refusal is one
    // the client gets to read.
    auto* coded = api::AsCoded(got.error());
    ASSERT_NE(coded, nullptr) << r.patch;
    EXPECT_EQ(coded->code, r.code) << r.patch;
    EXPECT_EQ(coded->message, r.message) << r.patch;
    EXPECT_EQ(c.writes, 0) << r.patch;
    // Compared as text: the stored value was not even rewritten in another form.
    EXPECT_EQ(c.keys["settings"], R"({"todo":["TODO"]})");
  }
}

// The values sit on the edges of their ranges: font size 18, 100000 lines, 1 day and 4096 MB are
// all still accepted. The two shortcut maps use chords from the less common parts of each pattern.
TEST(Settings, AcceptedPatches) {
  MemConfig c;
  Store st(c);
  auto s = st.Set(patch(R"({"macShortcuts":{"save":"Mod+Alt+KeyS","back":"Mod+Alt+BracketLeft","files":"Alt+Shift+Equal"},
                             "shortcuts":{"save":"Mod+Shift+F12","back":"Mod+BracketLeft","settings":"Mod+Comma"},
                             "terminal":{"fontSize":18,"scrollback":100000,"cursor":"underline","cursorBlink":false},
                             "history":{"keepDays":1,"maxMB":4096},"todo":["NOTE","fix_me2"],
                             "debug":{"jsDebug":"  /opt/js debug/dapDebugServer.js \n"},"updateCheck":false,"memoryAsk":null})"));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The spaces and the newline around the path are gone, but the space inside it stays.
  EXPECT_EQ(s->Debug.JSDebug, "/opt/js debug/dapDebugServer.js");
  EXPECT_EQ(s->Terminal.Cursor, "underline");
  EXPECT_FALSE(s->UpdateCheck);
  EXPECT_TRUE(s->MemoryAsk);  // null leaves it as it was
  EXPECT_EQ(s->MacShortcuts.size(), 3u);
  auto again = st.Get();
  ASSERT_TRUE(again.has_value());
  // Get reads the published snapshot, so this shows that Set published what it returned.
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(c.stored()["debug"]["jsDebug"], "/opt/js debug/dapDebugServer.js");

  // An empty path clears it; an absent key keeps every other setting.
  s = st.Set(patch(R"({"debug":{"jsDebug":""}})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Debug.JSDebug, "");
  // These numbers come from the first patch, so the second one kept a group it did not mention.
  EXPECT_EQ(s->History, (proto::HistorySettings{1, 4096}));
}

TEST(Settings, FailedWriteChangesNothing) {
  MemConfig c;
  c.keys["settings"] = R"({"accent":"#b18cff"})";
  Store st(c);
  // Set only now, so the store has already read and published the stored accent.
  c.failWrites = true;
  auto s = st.Set(patch(R"({"accent":"#56c2a8"})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(api::AsCoded(s.error()), nullptr);  // uncoded: the client sees "internal"
  // The snapshot is replaced only after a successful write, so the old accent is still served.
  EXPECT_EQ(st.Get()->Accent, "#b18cff");
}

TEST(Settings, TidyRemovesRetiredSettingsOnly) {
  MemConfig c;
  // The keys are out of order and one number does not fit a signed 64-bit integer, so the rewrite
  // is tested for more than the removal.
  c.keys["settings"] = R"({"terminal":{"fontSize":13,"screenReader":true},"zeta":{"big":12345678901234567890,"f":0.5},"accent":"#b18cff"})";
  Store st(c);
  ASSERT_TRUE(st.Tidy().has_value());
  EXPECT_EQ(c.writes, 1);
  // An exact text: the keys are in byte order, both numbers are unchanged, and no default was
  // added to the shortened terminal group.
  EXPECT_EQ(c.keys["settings"],
            R"({"accent":"#b18cff","terminal":{"fontSize":13},"zeta":{"big":12345678901234567890,"f":0.5}})");
  ASSERT_TRUE(st.Tidy().has_value());
  // The second run found nothing to remove and so did not write.
  EXPECT_EQ(c.writes, 1);

  // Three shapes in which the path cannot be followed or ends in nothing: "terminal" is a text,
  // the root is an array, or the key lies outside "terminal". Each must succeed without a write.
  for (std::string stored : {R"({"terminal":"x"})", R"([1])", R"({"screenReader":true})"}) {
    MemConfig d;
    d.keys["settings"] = stored;
    Store t(d);
    EXPECT_TRUE(t.Tidy().has_value());
    EXPECT_EQ(d.writes, 0) << stored;
  }
  MemConfig none;
  EXPECT_TRUE(Store(none).Tidy().has_value());
  EXPECT_EQ(none.writes, 0);
}

TEST(Settings, OverTheConnection) {
  api::testing::Fixture fx;
  MemConfig c;
  // Planted before Register, which tidies the object as it makes the store.
  c.keys["settings"] = R"({"terminal":{"fontSize":13,"scrollback":2000,"cursor":"bar","cursorBlink":true,"screenReader":true}})";
  auto st = Register(*fx.srv, c);
  EXPECT_EQ(c.stored()["terminal"].count("screenReader"), 0u);  // tidied at registration

  // Two owner connections, so that one can be told of the other's change, and a watch connection
  // that must hear nothing of it.
  api::Harness owner(*fx.srv, "owner");
  api::Harness other(*fx.srv, "owner");
  api::Harness watch(*fx.srv, "watch");
  owner.Hello();
  other.Hello();
  watch.Hello();
  // Returns the events that reached a connection since it was last asked, and takes them away, so
  // each later check sees only newer ones.
  auto events = [](api::Harness& h) {
    h.Call("files.Read");  // events broadcast earlier are queued ahead of this answer
    std::vector<Json> out;
    for (auto& e : h.TakeEvents()) out.push_back(Json::parse(e));
    return out;
  };

  auto got = api::testing::Parse(owner.Call("settings.get"));
  EXPECT_EQ(got["result"]["terminal"]["fontSize"], 13);

  auto set = api::testing::Parse(owner.Call("settings.set", R"({"accent":"#b18cff"})"));
  EXPECT_EQ(set["result"]["accent"], "#b18cff");
  auto ev = events(other);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "settings.changed");
  // The event carries the whole new record, the same one the caller got as its answer.
  EXPECT_EQ(ev[0]["data"], set["result"]);
  // The connection that made the change gets the event too.
  EXPECT_EQ(events(owner).size(), 1u);
  EXPECT_TRUE(events(watch).empty());

  // A watch-only connection may neither read nor change the settings.
  auto refused = api::testing::Parse(watch.Call("settings.get"));
  EXPECT_EQ(refused["error"]["code"], "forbidden");

  // A refused patch and undecodable params send no event.
  auto bad = api::testing::Parse(owner.Call("settings.set", R"({"accent":"#000000"})"));
  EXPECT_EQ(bad["error"]["code"], "invalid");
  EXPECT_EQ(bad["error"]["message"], "that accent colour is not available");
  // A text where a list belongs fails while the params are decoded, so the settings checks are not
  // reached and the message is a general one.
  bad = api::testing::Parse(owner.Call("settings.set", R"({"todo":"TODO"})"));
  EXPECT_EQ(bad["error"]["message"], "bad params");
  // The earlier event was taken above, so an empty list means neither refused call sent one.
  EXPECT_TRUE(events(other).empty());
  EXPECT_EQ(st->Get()->Accent, "#b18cff");
}

// Saves from several connections at once: every window's last event is the
// record that was stored last, so none is left showing an older one.
TEST(Settings, EventsComeInTheOrderOfTheSaves) {
  api::testing::Fixture fx;
  MemConfig c;
  auto st = Register(*fx.srv, c);
  api::Harness watcher(*fx.srv, "owner");
  watcher.Hello();
  // Six threads with 30 saves each make 180 events a round.
  constexpr int Savers = 6, Saves = 30;
  // A few rounds: the race needs one save to overtake another between its
  // write and its event.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < Savers; ++i)
      threads.emplace_back([&fx, i, round] {
        api::Harness h(*fx.srv, "owner");
        h.Hello();
        for (int k = 0; k < Saves; ++k) {
          // The word names the round, thread and save, for example "W2x5x29", so no two saves
          // store the same value and the last event can be matched to one save.
          std::string word = "W" + std::to_string(round) + "x" + std::to_string(i) + "x" + std::to_string(k);
          auto got = api::testing::Parse(h.Call("settings.set", R"({"todo":[")" + word + R"("]})"));
          EXPECT_EQ(got["result"]["todo"][0], word);
        }
      });
    // All saves have returned before the events are counted, and the handler broadcasts before it
    // returns.
    for (auto& t : threads) t.join();
    watcher.Call("files.Read");  // events broadcast earlier are queued ahead of this answer
    auto events = watcher.TakeEvents();
    // Each save must have its own event; a missing or merged one would make the check of the last
    // event meaningless.
    ASSERT_EQ(events.size(), size_t(Savers * Saves));
    auto stored = st->Get();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->Todo.size(), 1u);
    // If a save could store its record and then be overtaken before its broadcast, the last event
    // would name an older word than the stored one.
    EXPECT_EQ(Json::parse(events.back())["data"]["todo"][0], stored->Todo[0]) << "round " << round;
  }
}

// Over the project list's real "config.json": a hand-damaged group, a change,
// and the change read back after the file is opened again.
TEST(Settings, OverTheProjectList) {
  namespace fs = std::filesystem;
  std::string t = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
  // mkdtemp writes the chosen name into the buffer it is given, so t must be a string that can be
  // changed.
  const std::string dir = ::mkdtemp(t.data());
  {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before it is opened below.
    std::ofstream(dir + "/config.json") << R"({"neighbour":{"kept":true},"settings":{"accent":"#56c2a8",
        "terminal":{"fontSize":20,"scrollback":5000,"cursor":"bar","cursorBlink":false},"todo":["NOTE","FIXME"]}})";
  }
  {
    auto projects = files::OpenProjects(dir);
    ASSERT_TRUE(projects.has_value()) << projects.error().Text();
    // The config refers to the project list and the store to the config, so they are declared in
    // that order and destroyed in reverse, all before the file is read again.
    ConfigOf<files::Projects> config(**projects);
    Store st(config);
    auto s = st.Get();
    ASSERT_TRUE(s.has_value());
    // The stored font size of 20 is out of range, so the group reads as its default.
    EXPECT_EQ(s->Terminal, Defaults().Terminal);
    EXPECT_EQ(s->Accent, "#56c2a8");
    EXPECT_EQ(s->Todo, (std::vector<std::string>{"NOTE", "FIXME"}));
    ASSERT_TRUE(st.Set(patch(R"({"history":{"keepDays":90,"maxMB":512}})")).has_value());
  }
  auto saved = files::ReadConfig(dir);
  ASSERT_TRUE(saved.has_value());
  // The temporary view lasts until Read returns, which is long enough because Read gives back a
  // record of its own.
  auto s = Read(SavedOf<files::SavedConfig>(*saved));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->History, (proto::HistorySettings{90, 512}));
  EXPECT_EQ(s->Accent, "#56c2a8");
  EXPECT_EQ(s->Terminal, Defaults().Terminal);
  std::ifstream f(dir + "/config.json");
  Json file = Json::parse(f);
  // A save replaces one top-level key, so its neighbour must still be there.
  EXPECT_EQ(file["neighbour"], Json::parse(R"({"kept":true})"));
  // The change of the history stored the whole valid record, so the damaged 20 has been replaced
  // in the file by the default.
  EXPECT_EQ(file["settings"]["terminal"]["fontSize"], 12.5);
  fs::remove_all(dir);
}

// A save held on a stalled disk keeps the store's lock for as long as the disk
// takes; meanwhile another connection's "settings.get" is answered, over the real
// "/ws", with the settings as they were before that save.
TEST(Settings, GetIsAnsweredWhileASaveIsStalled) {
  namespace fs = std::filesystem;
  std::string t = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
  const std::string dir = ::mkdtemp(t.data());
  auto projects = files::OpenProjects(dir);
  ASSERT_TRUE(projects.has_value()) << projects.error().Text();
  ConfigOf<files::Projects> config(**projects);
  auto rpc = api::Server::New({});
  Register(*rpc, config);
  httpd::testing::LoopbackServers servers;
  const std::string addr = servers.Serve(httpd::ServeHTTP(*rpc), Ctx::Background());
  ASSERT_FALSE(addr.empty());

  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: stalled tells the test that the save has reached the rename, and
  // resumed lets it go on.
  bool stalled = false, resumed = false;
  auto resume = [&] {
    std::lock_guard g(mu);
    resumed = true;
    cv.notify_all();
  };
  // Holds up only the rename onto "config.json"; other operations return 0 at once. The save is
  // then stuck inside SetValue, with the store's mutex held and its new snapshot not yet
  // published.
  store::SetFault([&](store::Op op, const std::string& path) {
    if (op != store::Op::Rename || !path.ends_with("/config.json")) return 0;
    std::unique_lock g(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(g, [&] { return resumed; });
    return 0;
  });
  // Runs on every way out of the test, a failed ASSERT included.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    // Resumed first, so that no save is left waiting in the hook while the servers close.
    resume();
    store::SetFault(nullptr);
    servers.Close();
    fs::remove_all(dir);
  }};

  // Two clients, because the question is whether one connection's stalled save holds back the
  // answer to another.
  e2e::Client saver(addr, rpc->Token()), reader(addr, rpc->Token());
  ASSERT_TRUE(saver.Ok() && reader.Ok());
  std::thread save([&] { EXPECT_EQ(saver.Result("settings.set", {{"accent", "#b18cff"}}).value("accent", ""), "#b18cff"); });
  {
    std::unique_lock g(mu);
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // ends the whole program.
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return stalled; })) << "the save never reached the disk";
  }
  // Nothing was stored before, so the old accent is the default one.
  EXPECT_EQ(reader.Result("settings.get").value("accent", ""), "#5b83ff");
  {
    std::lock_guard g(mu);
    // Only resume sets the flag, so this shows that the answer came while the save was still held.
    EXPECT_FALSE(resumed);
  }
  resume();
  save.join();
  // The save has been answered by now, and it publishes before it returns, so the new accent must
  // be seen.
  EXPECT_EQ(reader.Result("settings.get").value("accent", ""), "#b18cff");
}

}  // namespace
}  // namespace qm::settings
