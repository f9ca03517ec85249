#include "host/statenotice/statenotice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/api/errors.hpp"
#include "host/api/testutil_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::statenotice {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("notice-test") {}
  // Creates missing parent folders and returns the absolute path in the form List reports it. The
  // stream is a temporary, so the text is written out and closed before the path is returned.
  std::string put(const std::string& rel, std::string_view text = "{broken") const {
    std::string p = path + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
};

// Flattens a status to one string, so that one comparison covers code and message: "" for success,
// "not_found: ..." for a coded error, "uncoded: ..." for one that would reach a client without a
// code.
std::string codeOf(const Status& st) {
  if (st) return "";
  auto* c = api::AsCoded(st.error());
  return c ? c->code + ": " + c->message : "uncoded: " + st.error().Text();
}

TEST(StateNotice, Messages) {
  struct Row {
    std::string rel, want;
  };
  // The rows cover a key at the top, keys with a subfolder, a doubled marker of which only the
  // last is cut, and unknown files, named without their folder.
  const Row rows[] = {
      {"keys.json.damaged-20240131-235959.123", "Your API keys were damaged and have been reset."},
      {"checks/state.json.damaged-20240131-235959.123", "Your allowed checks were damaged and have been reset."},
      {"history/commits.json.damaged-1",
       "The record of which session made each commit was damaged and has been reset."},
      {"config.json.damaged-x.damaged-y", "A settings file, config.json.damaged-x, was damaged and has been reset."},
      {"notes.json.damaged-20240131-235959.123", "A settings file, notes.json, was damaged and has been reset."},
      {"lsp/state.json.damaged-1", "A settings file, state.json, was damaged and has been reset."},
      {"app-told-still-running.json.damaged-1",
       "The desktop app's note that it keeps running when closed was damaged and has been reset."},
  };
  for (const auto& r : rows) EXPECT_EQ(Message(r.rel), r.want) << r.rel;
}

TEST(StateNotice, ListAndDismiss) {
  TempDir d;
  Notices n(d.path);
  auto l = n.List();
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->empty());
  // Listing alone must not create the dismissed list; only a dismissal writes it.
  EXPECT_FALSE(fs::exists(d.path + "/damaged-seen.json"));

  std::string cfgA = d.put("config.json.damaged-20240101-000000.000");
  std::string cfgB = d.put("config.json.damaged-20240202-000000.000");
  std::string notes = d.put("notes.json.damaged-20240303-000000.000");
  std::string checks = d.put("checks/state.json.damaged-20240404-000000.000");
  // The live file has no marker and must not be listed. With the one two folders down also left
  // out, six files give four notices.
  d.put("config.json", "{}");
  d.put("checks/deeper/x.json.damaged-1");  // two folders down: not looked at

  l = n.List();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 4u);
  EXPECT_EQ((*l)[0], (proto::StateNotice{cfgA, "Your project list was damaged and has been reset."}));
  EXPECT_EQ((*l)[1].Path, cfgB);
  EXPECT_EQ((*l)[1].Message, (*l)[0].Message);
  EXPECT_EQ((*l)[2].Path, notes);
  EXPECT_EQ((*l)[3].Path, checks);

  // Dismissing one of two set-aside copies of config.json must leave the other listed, since
  // entries name the copy and not the settings file.
  ASSERT_TRUE(n.Dismiss(cfgA).has_value());
  l = n.List();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].Path, cfgB);

  // An entry whose file is gone drops out at the next dismissal.
  ASSERT_TRUE(n.Dismiss(checks).has_value());
  // The last dismissed comes first, and entries are relative to the data folder.
  EXPECT_EQ(Json::parse(testkit::ReadFile(d.path + "/damaged-seen.json")),
            Json::parse(R"(["checks/state.json.damaged-20240404-000000.000","config.json.damaged-20240101-000000.000"])"));
  // Removing the file leaves its entry in the saved list. The next Dismiss rewrites the list as
  // notes, then checks, without cfgA.
  fs::remove(cfgA);
  ASSERT_TRUE(n.Dismiss(notes).has_value());
  EXPECT_EQ(Json::parse(testkit::ReadFile(d.path + "/damaged-seen.json")),
            Json::parse(R"(["notes.json.damaged-20240303-000000.000","checks/state.json.damaged-20240404-000000.000"])"));
  ASSERT_TRUE(n.Dismiss(notes).has_value());  // again: still first, once

  const std::string gone = "not_found: that file is not there any more";
  // The live config.json exists but was never set aside, so it is refused just like the removed
  // cfgA below.
  EXPECT_EQ(codeOf(n.Dismiss(d.path + "/config.json")), gone);
  EXPECT_EQ(codeOf(n.Dismiss(cfgA)), gone);
  EXPECT_EQ(codeOf(n.Dismiss("config.json.damaged-20240202-000000.000")), gone);  // relative is not as given
  // The doubled slash leads to the same file on disk, but the text differs from the one in the
  // notice.
  EXPECT_EQ(codeOf(n.Dismiss(d.path + "//config.json.damaged-20240202-000000.000")), gone);
  l = n.List();
  // Of the four files, cfgA is removed and checks and notes are dismissed, which leaves cfgB.
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Path, cfgB);
}

TEST(StateNotice, DamagedSeenListIsANoticeOfItsOwn) {
  TempDir d;
  std::string cfg = d.put("config.json.damaged-1");
  // The closing bracket is missing, so the list cannot be parsed and its one dismissal does not
  // count.
  d.put("damaged-seen.json", "[\"config.json.damaged-1\"");
  Notices n(d.path);
  auto l = n.List();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 1u);  // the dismissal was lost with the file
  EXPECT_EQ((*l)[0].Path, cfg);
  l = n.List();
  // The first List set the broken list aside after its scan, so only this second scan finds it.
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[1].Message, "A settings file, damaged-seen.json, was damaged and has been reset.");
}

TEST(StateNotice, Methods) {
  TempDir d;
  std::string keys = d.put("keys.json.damaged-20240101-000000.000");
  auto notices = std::make_shared<Notices>(d.path);
  // The handlers may run on another thread than the test, hence the atomic and the mutex. These
  // locals are declared before the fixture, so they outlive the server whose callbacks refer to
  // them.
  std::atomic<bool> local{false};
  std::mutex mu;
  std::vector<std::string> opened;
  std::string failWith;
  api::testing::Fixture fx;
  Register(
      *fx.srv, notices, [&](const Ctx&) { return local.load(); },
      [&](const std::string& p) -> Status {
        std::lock_guard l(mu);
        if (!failWith.empty()) return Fail(base::New(failWith));
        opened.push_back(p);
        return {};
      });
  api::Harness h(*fx.srv);
  h.Hello();
  auto call = [&](std::string_view m, const std::string& params) { return api::testing::Parse(h.Call(m, params)); };
  const std::string params = Json{{"path", keys}}.dump();

  auto r = call("state.notices", "");
  EXPECT_EQ(r["result"], (Json{{"notices", {{{"path", keys}, {"message", "Your API keys were damaged and have been reset."}}}}}));

  // A remote caller is refused before anything is looked at.
  r = call("state.reveal", params);
  EXPECT_EQ(r["error"]["code"], "forbidden");
  EXPECT_EQ(r["error"]["message"], "folders can only be opened from the machine itself");
  // A path that does not exist gets the same "forbidden" as a real one, so the answer tells a
  // remote caller nothing about the disk.
  r = call("state.reveal", R"({"path":"/nowhere"})");
  EXPECT_EQ(r["error"]["code"], "forbidden");

  local = true;
  // Now the caller is local and the path is looked up. The opener must not run for it, which the
  // check of opened below confirms by holding only keys.
  r = call("state.reveal", R"({"path":"/nowhere"})");
  EXPECT_EQ(r["error"]["message"], "that file is not there any more");
  r = call("state.reveal", params);
  EXPECT_EQ(r["result"], Json::object());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(opened, std::vector<std::string>{keys});
    failWith = "the file manager could not be opened: no display";
  }
  // The opener's error has no code of its own; the handler adds "unavailable" and keeps the text.
  r = call("state.reveal", params);
  EXPECT_EQ(r["error"]["code"], "unavailable");
  EXPECT_EQ(r["error"]["message"], "the file manager could not be opened: no display");

  r = call("state.dismiss", params);
  EXPECT_EQ(r["result"], Json::object());
  EXPECT_EQ(call("state.notices", "")["result"], Json::parse(R"({"notices":[]})"));
  r = call("state.dismiss", R"({"path":7})");
  EXPECT_EQ(r["error"]["message"], "bad params");
  // A dismissed file can still be shown.
  {
    std::lock_guard l(mu);
    failWith.clear();
  }
  EXPECT_EQ(call("state.reveal", params)["result"], Json::object());
}

// Fake programs that log their arguments, one per line, and exit as told.
struct FakeProgram {
  std::string path, log;
  // The log lies outside bin, so it survives the removal of that folder. The script appends, so
  // the runs of one name add up in one log.
  FakeProgram(const TempDir& d, const std::string& name, int exitCode) {
    path = d.path + "/bin/" + name;
    log = d.path + "/" + name + ".log";
    fs::create_directories(d.path + "/bin");
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // still open for writing.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log << "'; done\nexit "
                        << exitCode << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string args() const { return testkit::ReadFile(log); }
};

TEST(StateNotice, ShowInFolder) {
  TempDir d;
  // The quote and the spaces test the encoding: they must arrive as %27 and %20, or the quote
  // would end the quoted text of the gdbus argument early.
  const std::string file = d.path + "/it's a file.json.damaged-1";
  {
    FakeProgram gdbus(d, "gdbus", 0), xdg(d, "xdg-open", 0);
    ASSERT_TRUE(ShowInFolder(file, {gdbus.path, xdg.path}).has_value());
    std::string uri = "file://" + d.path + "/it%27s%20a%20file.json.damaged-1";
    EXPECT_EQ(gdbus.args(), "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
                            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                                uri + "']\n\"\"\n");
    EXPECT_FALSE(fs::exists(xdg.log));
  }
  // Clears the scripts so the next block can write them anew, with a gdbus that exits with 1.
  fs::remove_all(d.path + "/bin");
  {
    // No file manager service: the folder is opened instead.
    FakeProgram gdbus(d, "gdbus", 1), xdg(d, "xdg-open", 0);
    ASSERT_TRUE(ShowInFolder(file, {gdbus.path, xdg.path}).has_value());
    // ShowInFolder returns without waiting for xdg-open, so the log is polled until the folder
    // appears.
    EXPECT_TRUE(api::testing::Eventually([&] { return xdg.args() == d.path + "\n"; })) << xdg.args();
    // A gdbus that cannot be started leads to the same fallback as one that fails. The log then
    // holds the folder twice, once for each call.
    ASSERT_TRUE(ShowInFolder(file, {d.path + "/bin/none", xdg.path}).has_value());
    EXPECT_TRUE(api::testing::Eventually([&] { return xdg.args() == d.path + "\n" + d.path + "\n"; })) << xdg.args();
  }
  auto st = ShowInFolder(file, {d.path + "/none1", d.path + "/none2"});
  ASSERT_FALSE(st.has_value());
  // Only the start of the text is compared, since the rest is the reason xdg-open could not be
  // started.
  EXPECT_EQ(st.error().Text().rfind("the file manager could not be opened: ", 0), 0u) << st.error().Text();
}

}  // namespace
}  // namespace qm::statenotice
