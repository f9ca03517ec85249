// Settings and API keys over "/ws": a change made on one connection reaches the
// others as an event and survives a restart; a saved key never shows whole to a
// client nor in the host's log or standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// The ASSERT leaves this helper and not the calling test, so a loop over refusals goes on to its
// next case. It has to come first because value() throws on anything but an object; a missing
// field falls back to "" and shows as a mismatch.
void expectError(const json& err, const std::string& code, const std::string& message, const std::string& what) {
  ASSERT_TRUE(err.is_object()) << what;
  EXPECT_EQ(err.value("code", ""), code) << what << ": " << err.dump();
  EXPECT_EQ(err.value("message", ""), message) << what << ": " << err.dump();
}

// Settings without "debug", whose empty path the record may leave out.
json withoutDebug(json s) {
  // A failed call may hand in something other than an object, on which erase by key would throw.
  // Returned unchanged, it fails the caller's comparison instead.
  if (s.is_object()) s.erase("debug");
  return s;
}
// Keeps two cases apart: a record without "debug" gives "<no debug>", while a "debug" with an
// empty or absent path gives "". Comparing with "" therefore also demands that the section is
// there.
std::string jsDebug(const json& s) {
  if (!s.is_object() || !s.contains("debug")) return "<no debug>";
  return s["debug"].value("jsDebug", "");
}

TEST(Settings, ChangeReachesOtherConnectionsAndSurvivesRestart) {
  // Both hosts of this test run on this one Home, which is how the second finds what the first
  // saved.
  Home h;
  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client setter(*host), other(*host);
  ASSERT_TRUE(setter.Ok() && other.Ok());
  other.Want({"settings.changed"});

  // The expected records further down are copies of this one with the patched fields replaced, so
  // every comparison also proves that the fields a patch leaves out keep their values.
  const json defaults = {
      {"accent", "#5b83ff"},
      {"shortcuts", json::object()},
      {"macShortcuts", json::object()},
      {"terminal", {{"fontSize", 12.5}, {"scrollback", 10000}, {"cursor", "block"}, {"cursorBlink", true}}},
      {"editor", {{"foldGutter", true}, {"inlayHints", false}, {"stickyLines", true}}},
      {"updateCheck", true},
      {"history", {{"keepDays", 30}, {"maxMB", 256}}},
      {"todo", {"TODO", "FIXME", "HACK", "XXX"}},
      {"memoryAsk", true},
  };
  json got = other.Result("settings.get", nullptr);
  EXPECT_EQ(withoutDebug(got), defaults);
  EXPECT_EQ(jsDebug(got), "");

  // A section is sent whole. The refused patch with just fontSize 14 is turned down over
  // scrollback although 5000 is stored by then, so absent fields are not filled in from the saved
  // section.
  const json terminal = {{"fontSize", 14}, {"scrollback", 5000}, {"cursor", "bar"}, {"cursorBlink", false}};
  json first = setter.Result("settings.set", {{"accent", "#b18cff"},
                                             {"todo", {"TODO", "NOTE"}},
                                             {"shortcuts", {{"save", "Mod+KeyS"}}},
                                             {"macShortcuts", {{"save", "Mod+Alt+KeyS"}}},
                                             {"terminal", terminal}});
  ASSERT_TRUE(first.is_object());
  json want = defaults;
  want["accent"] = "#b18cff";
  want["todo"] = {"TODO", "NOTE"};
  want["shortcuts"] = {{"save", "Mod+KeyS"}};
  // The two shortcut maps follow different rules: "Mod+Alt+KeyS" is accepted here and refused
  // below when it is sent under "shortcuts".
  want["macShortcuts"] = {{"save", "Mod+Alt+KeyS"}};
  want["terminal"] = terminal;
  EXPECT_EQ(withoutDebug(first), want);
  // The event carries the complete new record, "debug" included, exactly as the setter got it in
  // its reply, so a client need not ask for the settings again.
  EXPECT_EQ(other.WaitEvent("settings.changed"), first);

  // Refused patches change nothing and send no event: the next event the other
  // connection gets is the one of the next accepted patch.
  struct {
    json patch;
    const char* code;
    const char* message;
  } refused[] = {
      {{{"accent", "#000000"}, {"todo", {"HACK"}}}, "invalid", "that accent colour is not available"},
      {{{"terminal", {{"fontSize", 14}}}}, "invalid", "scrollback is 1000 to 100000 lines"},
      {{{"terminal", {{"fontSize", 20}, {"scrollback", 5000}, {"cursor", "bar"}}}},
       "invalid", "the terminal font size is 11 to 18"},
      {{{"todo", {"TODO", "TODO"}}}, "invalid", "TODO is listed twice"},
      {{{"history", {{"keepDays", 0}, {"maxMB", 64}}}}, "invalid", "local history keeps 1 to 365 days"},
      {{{"shortcuts", {{"save", "Mod+Alt+KeyS"}}}},
       "invalid",
       "a shortcut is Mod or Alt with a letter, digit or function key, Alt with -, =, [ or ], or Mod with [, ] or a "
       "comma"},
      {{{"shortcuts", {{"nonsense", "Mod+KeyP"}}}}, "invalid", "unknown shortcut action"},
      {{{"debug", {{"jsDebug", "node"}}}},
       "invalid",
       "give the whole path to js-debug's dapDebugServer.js, or to the program that starts it"},
      {{{"debug", {{"jsDebug", "/" + std::string(1024, 'a')}}}}, "too_large", "a path is at most 1024 bytes"},
      {{{"accent", 5}}, "invalid", "bad params"},
  };
  for (auto& r : refused) expectError(setter.Error("settings.set", r.patch), r.code, r.message, r.patch.dump());

  json second = setter.Result("settings.set", {{"history", {{"keepDays", 7}, {"maxMB", 64}}},
                                              {"debug", {{"jsDebug", "  /opt/js-debug/dapDebugServer.js \t"}}}});
  want["history"] = {{"keepDays", 7}, {"maxMB", 64}};
  EXPECT_EQ(withoutDebug(second), want);
  // The blanks and the tab around the path were trimmed before it was stored and sent back.
  EXPECT_EQ(jsDebug(second), "/opt/js-debug/dapDebugServer.js");
  EXPECT_EQ(other.WaitEvent("settings.changed"), second);
  // The connection that never narrowed its events got both, in order.
  EXPECT_EQ(setter.WaitEvent("settings.changed"), first);
  EXPECT_EQ(setter.WaitEvent("settings.changed"), second);

  // An event the other connection did not ask for is held back, and released
  // when it widens its set.
  setter.Result("templates.set", {{"templates", {{{"abbr", "fori"}, {"body", "for i := range n {}"}}}}});
  // This change must come after templates.set. Once its event has reached the other connection,
  // the earlier templates event would have arrived too, so the empty Pending() below means held
  // back and not merely late.
  json third = setter.Result("settings.set", {{"memoryAsk", false}});
  EXPECT_EQ(third.value("memoryAsk", true), false);
  EXPECT_EQ(other.WaitEvent("settings.changed"), third);
  EXPECT_EQ(other.Pending(), std::vector<std::string>{}) << "an event it did not want reached it";
  other.Want({"settings.changed", "templates.changed"});
  EXPECT_EQ(other.Pending(), std::vector<std::string>{"templates.changed"});
  // This full record, with the changes of all three accepted patches, is also what the restarted
  // host must give back.
  EXPECT_EQ(other.Result("settings.get"), third);

  // Stopping comes before both steps below: the file is read once the host has finished with it,
  // and the assignment to host builds the new Host before it destroys the old one, so without this
  // two hosts would share one Home.
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  // With exceptions turned off, a broken file parses to a discarded value, which the is_object()
  // check then reports.
  json file = json::parse(Slurp(h.data + "/config.json"), nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["settings"].value("accent", ""), "#b18cff");

  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client later(*host);
  EXPECT_EQ(later.Result("settings.get"), third);
  EXPECT_EQ(host->Stop(), 0) << host->Stderr();
}

// Lower-case letters only: nothing the log's redactor would hide on its own, so
// a leak of the value would show.
std::string secretWord(size_t n) {
  // Fresh letters on every run make a chance match in a log or file practically impossible, so a
  // hit in the searches below is a real leak.
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> d('a', 'z');
  std::string s;
  while (s.size() < n) s.push_back(char(d(g)));
  return s;
}

// Keeps the first 7 and last 4 characters. A 32-character key "otter-" plus 26 letters shows
// "otter-", one letter, the ellipsis and four letters, leaving 21 hidden. The value needs at least
// 4 characters, or size() - 4 wraps round and substr throws.
std::string masked(const std::string& v) { return v.substr(0, 7) + "\u2026" + v.substr(v.size() - 4); }
// What a short key shows instead: no character of it, and not its length either, as the 12-letter
// key below gives eight bullets.
const std::string Bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

TEST(Keys, ValuesStayMaskedAndOutOfTheLog) {
  Home h;
  const std::string repo = h.root + "/repo";
  fs::create_directories(repo);
  ASSERT_EQ(RunProgram({"git", "init", "-q", repo}), 0);
  // The first two are saved for real, one long enough to show its ends and one not. The third is
  // sent just in requests that are refused or fail, so it must not turn up anywhere searched at
  // the end.
  const std::string longKey = "otter-" + secretWord(26), shortKey = secretWord(12), lostKey = "heron-" + secretWord(26);
  std::vector<std::string> stderrs;

  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  ASSERT_TRUE(c.Ok());
  const std::string id = c.Result("projects.open", {{"path", repo}}).value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(c.Result("keys.list"), json({{"keys", json::array()}}));

  // The blanks and the line break around the value are trimmed before masking: the mask expected
  // below ends in the key's own last four letters.
  json list = c.Result("keys.set", {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", "  " + longKey + "\n"}});
  const json apiKey = {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"masked", masked(longKey)}};
  EXPECT_EQ(list, json({{"keys", {apiKey}}}));
  list = c.Result("keys.set", {{"name", "CLAUDE_CODE_OAUTH_TOKEN"}, {"projectId", id}, {"value", shortKey}});
  const json token = {{"name", "CLAUDE_CODE_OAUTH_TOKEN"}, {"projectId", id}, {"masked", Bullets}};
  EXPECT_EQ(list, json({{"keys", {apiKey, token}}}));

  // Refusals that carry a value in their request.
  const std::string nameRule = "the name must start with ANTHROPIC_ or CLAUDE_CODE_, then use capitals, digits or _";
  struct {
    json params;
    const char* code;
    const char* message;
  } refused[] = {
      {{{"name", "anthropic_api_key"}, {"projectId", id}, {"value", lostKey}}, "invalid", nameRule.c_str()},
      {{{"name", "ANTHROPIC_"}, {"projectId", id}, {"value", lostKey}}, "invalid", nameRule.c_str()},
      {{{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", "one\n" + lostKey}},
       "invalid", "a key is one line of at most 4 KB"},
      {{{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", std::string(4097, 'k')}},
       "invalid", "a key is one line of at most 4 KB"},
      {{{"name", "ANTHROPIC_API_KEY"}, {"projectId", "0123456789abcdef"}, {"value", lostKey}},
       "not_found", "that project is not open"},
      {{{"name", "ANTHROPIC_API_KEY"}, {"projectId", ""}, {"value", lostKey}}, "not_found", "that project is not open"},
      {{{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", {{"nested", lostKey}}}}, "invalid", "bad params"},
  };
  // A line break inside a value is refused, while the one at the end was trimmed above, so
  // trimming comes before the one-line check. 4097 bytes is one over the 4 KB limit. The label is
  // the name alone, since the params hold a key's value.
  for (auto& r : refused) expectError(c.Error("keys.set", r.params), r.code, r.message, r.params.value("name", ""));
  expectError(c.Error("keys.remove", {{"name", "ANTHROPIC_BASE_URL"}, {"projectId", id}}), "not_found",
              "that key is gone", "removing a key never saved");

  // A save that fails (a folder stands where the file goes) is an internal
  // error whose incident id is in the log; the keys stay as they were.
  const std::string file = h.data + "/keys.json";
  // remove() returns true just when something was there, so this also proves that the earlier
  // saves had written the file.
  ASSERT_TRUE(fs::remove(file));
  ASSERT_TRUE(fs::create_directory(file));
  json failed = c.Error("keys.set", {{"name", "ANTHROPIC_AUTH_TOKEN"}, {"projectId", id}, {"value", lostKey}});
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.value("code", ""), "internal") << failed.dump();
  const std::string incident = failed.value("detail", "");
  // The length matters to the log search at the end: an empty id would be found in any text and
  // prove nothing.
  EXPECT_EQ(incident.size(), 8u) << failed.dump();
  // remove() takes away a folder only if it is empty, so the failed save must have left nothing
  // inside it.
  ASSERT_TRUE(fs::remove(file));
  EXPECT_EQ(c.Result("keys.list"), json({{"keys", {apiKey, token}}}));

  // Saving again writes the file, private inside the private data folder.
  list = c.Result("keys.set", {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", longKey}});
  // Name and project together identify a key: saving the pair again replaces its value and adds no
  // second entry.
  EXPECT_EQ(list, json({{"keys", {apiKey, token}}})) << "a saved pair keeps its place";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(h.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  json saved = json::parse(Slurp(file), nullptr, false);
  ASSERT_TRUE(saved.is_array()) << Slurp(file);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].value("value", ""), longKey) << "stored trimmed";

  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  // Taken after Stop(), so shutdown output is included, and before host is replaced, which
  // destroys this Host.
  stderrs.push_back(host->Stderr());

  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client later(*host);
  EXPECT_EQ(later.Result("keys.list"), json({{"keys", {apiKey, token}}}));
  // Like keys.set, a removal answers with the list as it now stands.
  EXPECT_EQ(later.Result("keys.remove", {{"name", "CLAUDE_CODE_OAUTH_TOKEN"}, {"projectId", id}}),
            json({{"keys", {apiKey}}}));
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  stderrs.push_back(host->Stderr());

  // No value in the log files, in standard error, nor in any other file of the
  // data folder; the log did record the failed save.
  std::string logs;
  // rfind() from position 0 matches at the start of the name only, so host.log and longer names
  // such as host.log.1 are searched as one text.
  for (auto& e : fs::directory_iterator(h.data + "/logs"))
    if (e.path().filename().string().rfind("host.log", 0) == 0) logs += Slurp(e.path());
  EXPECT_NE(logs.find(incident), std::string::npos) << "the failed save is logged under its incident id";
  // The short key was removed by now and the lost one never accepted, yet both are searched for
  // like the key still saved.
  for (const std::string& secret : {longKey, shortKey, lostKey}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a key's value is in the host log:\n" << logs;
    for (auto& err : stderrs) EXPECT_EQ(err.find(secret), std::string::npos) << "in stderr:\n" << err;
    for (auto& e : fs::recursive_directory_iterator(h.data)) {
      // keys.json is left out because it holds the saved value in full, as checked above; folders
      // and other non-regular entries have no text to read.
      if (!e.is_regular_file() || e.path() == file) continue;
      EXPECT_EQ(Slurp(e.path()).find(secret), std::string::npos) << "a key's value is in " << e.path();
    }
  }
}

// Damaged state files at start-up: each is set aside, its store starts empty,
// and a notice tells the user until it is dismissed, across restarts too.
TEST(StateNotices, DamagedFilesAtStartUp) {
  Home h;
  std::filesystem::create_directories(h.data);
  chmod(h.data.c_str(), 0700);
  // A project list that is not a list costs the whole file, settings included.
  std::ofstream(h.data + "/config.json") << R"({"projects": 5, "settings": {"accent": "#b18cff"}})";
  // Cut off in the middle, this is not JSON at all, whereas config.json above parses but has the
  // wrong shape. Both kinds of damage must end in a notice.
  std::ofstream(h.data + "/keys.json") << "[{\"name\": ";

  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
  EXPECT_EQ(c.Result("settings.get").value("accent", ""), "#5b83ff");
  EXPECT_EQ(c.Result("keys.list"), json({{"keys", json::array()}}));

  json list = c.Result("state.notices");
  // On a non-const object, [] adds a null for a missing "notices", so the is_array() check fails
  // cleanly.
  ASSERT_TRUE(list.is_object() && list["notices"].is_array()) << list.dump();
  ASSERT_EQ(list["notices"].size(), 2u) << list.dump();
  const json& project = list["notices"][0];
  const json& keys = list["notices"][1];
  EXPECT_EQ(project.value("message", ""), "Your project list was damaged and has been reset.");
  EXPECT_EQ(keys.value("message", ""), "Your API keys were damaged and have been reset.");
  const std::string projectCopy = project.value("path", "");
  // Only the start of the name is compared; what follows "damaged-" is left open.
  EXPECT_EQ(projectCopy.rfind(h.data + "/config.json.damaged-", 0), 0u) << projectCopy;
  EXPECT_NE(Slurp(projectCopy).find("#b18cff"), std::string::npos) << "the set-aside copy keeps the old content";
  EXPECT_EQ(keys.value("path", "").rfind(h.data + "/keys.json.damaged-", 0), 0u) << keys.dump();

  // Dismissing goes by the path of the set-aside copy as the notice gives it; the original file's
  // path is not accepted in its place.
  expectError(c.Error("state.dismiss", {{"path", h.data + "/config.json"}}), "not_found",
              "that file is not there any more", "dismissing a file that was not set aside");
  EXPECT_EQ(c.Result("state.dismiss", {{"path", projectCopy}}), json::object());
  // Dismissing one notice leaves the other untouched, with the same message and path.
  EXPECT_EQ(c.Result("state.notices"), json({{"notices", {keys}}}));
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();

  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client later(*host);
  EXPECT_EQ(later.Result("state.notices"), json({{"notices", {keys}}})) << "a dismissal outlives the host";
  EXPECT_EQ(host->Stop(), 0) << host->Stderr();
}

}  // namespace
}  // namespace qm::e2e
