// The local history over "/ws": a log written by earlier runs (a cut last line,
// a line over 1 MiB, old versions, a damaged content) is read at start and
// pruned by the age the settings give; versions are listed, read back byte for
// byte and restored; the file service keeps versions around its writes; and a
// host killed in the middle of heavy recording keeps every version it had
// acknowledged; changes of tracked files in folders no client shows are
// found by the change sweep.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;


int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


// Writes a history as an earlier run left it.
struct Seed {
  std::string dir;  // the data folder's "history"
  std::string log;
  void version(const std::string& op, const std::string& id, const std::string& folder, const std::string& path,
               int64_t at, json by, const std::string& content, bool blob = true) {
    ordered l;
    l["op"] = op;
    l["id"] = id;
    l["dir"] = folder;
    l["path"] = path;
    l["at"] = UTC(at);
    l["by"] = by;
    l["hash"] = Sha256(content);
    l["size"] = content.size();
    log += l.dump() + "\n";
    if (blob) put(Sha256(content), content);
  }
  void put(const std::string& hash, const std::string& bytes) {
    fs::create_directories(dir + "/blobs/" + hash.substr(0, 2));
    std::ofstream(dir + "/blobs/" + hash.substr(0, 2) + "/" + hash, std::ios::binary) << bytes;
  }
  std::string blob(const std::string& content) const {
    std::string h = Sha256(content);
    return dir + "/blobs/" + h.substr(0, 2) + "/" + h;
  }
  void write() { std::ofstream(dir + "/log.jsonl", std::ios::binary) << log; }
};

std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (auto& e : list["entries"]) out.push_back(e.value("id", "?"));
  return out;
}

TEST(History, SeededLogReadPrunedListedAndRestored) {
  Home h;
  const std::string co = h.root + "/work/site";
  fs::create_directories(co);
  std::ofstream(co + "/notes.txt") << "on disk now\n";

  std::string id, folder;
  {
    Host host(h);
    ASSERT_FALSE(host.addr.empty());
    Client c(host);
    json p = c.Result("projects.open", {{"path", co}});
    ASSERT_TRUE(p.is_object());
    id = p.value("id", "");
    folder = p.value("root", "");
    c.Result("settings.set", {{"history", {{"keepDays", 7}, {"maxMB", 64}}}});
    ASSERT_EQ(host.Stop(), 0) << host.Stderr();
  }

  // What earlier runs left: exact bytes of every kind a text may hold.
  const std::string A = "first draft\n", B = "second draft\n", C = "line one\r\nline two\t\xc3\xa9 \xff\x01 no end";
  const std::string D = "other\n", E = "will be damaged\n", F = "# plan\n";
  const int64_t now = unixNow(), day = 86400;
  Seed s{h.data + "/history", ""};
  s.version("add", "0", folder, "notes.txt", now - 40 * day, {{"kind", "you"}}, A);
  s.version("add", "1", folder, "notes.txt", now - 10 * day, {{"kind", "session"}, {"name", "fix"}}, B);
  s.log += "{\"op\":\"add\",\"id\":\"99\",\"dir\":\"" + std::string(1100000, 'x') + "\"}\n";
  s.version("add", "2", folder, "notes.txt", now - 3600, {{"kind", ""}}, C);
  s.version("add", "3", folder, "other.txt", now - 7200, {{"kind", "git"}}, D);
  s.version("update", "2", folder, "notes.txt", now - 3600, {{"kind", "you"}}, C, false);
  s.version("add", "4", folder, "docs/deep/plan.md", now - 100, {{"kind", "you"}}, F);
  s.version("add", "5", folder, "damaged.txt", now - 60, {{"kind", "you"}}, E);
  s.log += R"({"op":"add","id":"6","dir":")" + folder + R"(","path":"notes.txt","at":")";
  s.write();
  s.put(Sha256(E), "will be damaged\n but it was not this");
  // Version 0 was found past the age limit 13 hours ago; version 1 never was.
  std::ofstream(s.dir + "/past-age.json") << "{\"0\":" << now - 13 * 3600 << "}";

  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  auto at = [&](std::string path, json more = json::object()) {
    more["projectId"] = id;
    more["path"] = path;
    return more;
  };

  json list = c.Result("history.list", at("notes.txt"));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"2", "1"})) << list.dump();
  ASSERT_EQ(list["entries"].size(), 2u);
  EXPECT_EQ(list["entries"][0], json({{"id", "2"}, {"path", "notes.txt"}, {"at", UTC(now - 3600)},
                                      {"by", {{"kind", "you"}}}, {"size", C.size()}}));
  EXPECT_EQ(list["entries"][1]["by"], json({{"kind", "session"}, {"name", "fix"}}));
  EXPECT_FALSE(fs::exists(s.blob(A))) << "the pruned version's content is gone";
  json seen = json::parse(Slurp(s.dir + "/past-age.json"), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << Slurp(s.dir + "/past-age.json");
  EXPECT_FALSE(seen.contains("0"));
  ASSERT_TRUE(seen.contains("1")) << "version 1 is past 7 days and is first found now";
  EXPECT_GE(seen["1"].get<int64_t>(), now);

  // Read back byte for byte.
  json r = c.Result("history.read", at("notes.txt", {{"id", "2"}}));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.value("version", ""), Sha256(C));
  EXPECT_EQ(r.value("size", 0), int64_t(C.size()));
  auto got = c.Drain(r["stream"]);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, C);
  EXPECT_EQ(Said(c.Error("history.read", at("damaged.txt", {{"id", "5"}}))),
            "not_found: that version is no longer kept");
  EXPECT_EQ(Said(c.Error("history.read", at("other.txt", {{"id", "2"}}))), "not_found: that version is no longer kept");

  // Restores: refused while the client is wrong about the file, then exact bytes.
  EXPECT_EQ(Said(c.Error("history.restore", at("notes.txt", {{"id", "2"}, {"while", "1"}}))),
            "conflict: the file changed since that version");
  EXPECT_EQ(Slurp(co + "/notes.txt"), "on disk now\n");
  EXPECT_EQ(c.Result("history.restore", at("notes.txt", {{"id", "2"}})), json::object());
  EXPECT_EQ(Slurp(co + "/notes.txt"), C);
  list = c.Result("history.list", at("notes.txt"));
  ASSERT_EQ(list["entries"].size(), 4u) << list.dump();
  json restored = list["entries"][0], baseline = list["entries"][1];
  EXPECT_EQ(restored["restored"], true);
  EXPECT_EQ(restored["by"], json({{"kind", "you"}}));
  EXPECT_EQ(baseline["by"], json({{"kind", ""}}));
  EXPECT_FALSE(baseline.contains("restored"));
  for (auto& fresh : {restored, baseline})
    for (std::string old : {"0", "1", "2", "3", "4", "5"})
      EXPECT_NE(fresh.value("id", ""), old) << "a new version takes an id no earlier version had";
  r = c.Result("history.read", at("notes.txt", {{"id", baseline["id"]}}));
  EXPECT_EQ(c.Drain(r["stream"]).bytes, "on disk now\n");

  // Deleted files come back, with the folders on their way.
  EXPECT_EQ(Said(c.Error("history.restore", at("other.txt", {{"id", "4"}}))),
            "not_found: that version is no longer kept")
      << "a version belongs to its own path";
  EXPECT_EQ(c.Result("history.restore", at("other.txt", {{"id", "3"}})), json::object());
  EXPECT_EQ(Slurp(co + "/other.txt"), D);
  EXPECT_EQ(c.Result("history.restore", at("docs/deep/plan.md", {{"id", "4"}})), json::object());
  EXPECT_EQ(Slurp(co + "/docs/deep/plan.md"), F);

  // The file service keeps the content before a write and the one it wrote.
  json w = c.Result("files.write", at("notes.txt", {{"expectedVersion", Sha256(C)}, {"size", 5}}));
  ASSERT_TRUE(w.is_object());
  EXPECT_TRUE(c.Upload(w["stream"], "saved").ended);
  list = c.Result("history.list", at("notes.txt"));
  ASSERT_EQ(list["entries"].size(), 5u);
  EXPECT_EQ(list["entries"][0]["by"], json({{"kind", "you"}}));
  EXPECT_EQ(list["entries"][0]["size"], 5);

  json folderRows = c.Result("history.folder", at("."));
  std::vector<std::string> rows;
  for (auto& f : folderRows["files"])
    rows.push_back(f["latest"].value("path", "") + " " + std::to_string(f.value("count", 0)) +
                   (f.value("exists", false) ? "" : " gone"));
  EXPECT_EQ(rows, (std::vector<std::string>{"notes.txt 5", "docs/deep/plan.md 2", "other.txt 2", "damaged.txt 1 gone"}));
  EXPECT_EQ(folderRows["files"][3]["latest"], json({{"id", "5"}, {"path", "damaged.txt"}, {"at", UTC(now - 60)},
                                                    {"by", {{"kind", "you"}}}, {"size", E.size()}}));
  EXPECT_EQ(c.Result("history.folder", at("docs"))["files"].size(), 1u);

  // After a restart the same versions, and new ids still new.
  json before = c.Result("history.list", at("notes.txt"));
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  host = std::make_unique<Host>(h);
  Client again(*host);
  EXPECT_EQ(again.Result("history.list", at("notes.txt")), before);
  w = again.Result("files.write", at("notes.txt", {{"expectedVersion", Sha256("saved")}, {"size", 4}}));
  EXPECT_TRUE(again.Upload(w["stream"], "more").ended);
  json after = again.Result("history.list", at("notes.txt"));
  std::set<std::string> earlier;
  for (auto& e : before["entries"]) earlier.insert(e.value("id", ""));
  EXPECT_EQ(earlier.count(after["entries"][0].value("id", "")), 0u) << after.dump();
}

// A tracked file that another process changes in a folder no client shows is
// found by the change sweep of the watched checkout, after its committed base.
TEST(History, TheSweepFindsChangesOutsideShownFolders) {
  Home h;
  const std::string co = h.root + "/work/repo";
  fs::create_directories(co + "/deep/er");
  std::ofstream(co + "/deep/er/tracked.txt") << "committed\n";
  ASSERT_EQ(RunProgram({"git", "init", "-q", "-b", "main", co}), 0);
  ASSERT_EQ(RunProgram({"git", "-C", co, "add", "."}), 0);
  ASSERT_EQ(RunProgram({"git", "-C", co, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m",
                        "base"}),
            0);

  Opened o(h, co);
  ASSERT_FALSE(o.id.empty());
  Client& c = *o.client;
  EXPECT_EQ(c.Result("files.watch", o.At({})), json::object());
  ASSERT_EQ(RunProgram({"sh", "-c", "printf 'changed elsewhere\\n' > \"$1\"", "sh", co + "/deep/er/tracked.txt"}), 0);

  // The first sweep comes some 15 s after the start.
  json list;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    list = c.Result("history.list", o.At({{"path", "deep/er/tracked.txt"}}));
    if (list.is_object() && list["entries"].size() >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(list.is_object());
  ASSERT_EQ(list["entries"].size(), 2u) << list.dump();
  EXPECT_EQ(list["entries"][0]["size"], 18);
  EXPECT_EQ(list["entries"][1]["by"], json({{"kind", "git"}}));
  EXPECT_EQ(list["entries"][1]["size"], 10);
  json r = c.Result("history.read", o.At({{"path", "deep/er/tracked.txt"}, {"id", list["entries"][0]["id"]}}));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(c.Drain(r["stream"]).bytes, "changed elsewhere\n");
}

// Writers on several connections save file after file; the host is killed in
// the middle. Every save whose stream the host had ended keeps its version.
TEST(History, KilledMidRecordingKeepsEveryAcknowledgedVersion) {
  Home h;
  const std::string co = h.root + "/work/busy";
  fs::create_directories(co);
  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  std::string id;
  {
    Client c(*host);
    id = c.Result("projects.open", {{"path", co}}).value("id", "");
  }
  ASSERT_FALSE(id.empty());

  constexpr int Writers = 4;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> acked;  // path -> contents saved
  std::vector<std::string> faults;
  std::atomic<bool> killed{false};
  std::atomic<int> count{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < Writers; ++t)
    writers.emplace_back([&, t] {
      // What the client reports once the host is gone is expected, not a fault.
      ::testing::TestPartResultArray swallowed;
      ::testing::ScopedFakeTestPartResultReporter quiet(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &swallowed);
      Client c(*host);
      std::string path = "file" + std::to_string(t) + ".txt", version;
      for (int n = 0; !killed; ++n) {
        std::string content = "writer " + std::to_string(t) + " save " + std::to_string(n) + "\n" +
                              std::string(size_t(1000 + 997 * n % 20000), char('a' + n % 26));
        json a = c.Call("files.write", {{"projectId", id},
                                        {"path", path},
                                        {"expectedVersion", version},
                                        {"size", content.size()}});
        bool done = a.is_object() && a.contains("result") && c.Upload(a["result"]["stream"], content).ended;
        if (!done) {
          if (!killed) {
            std::lock_guard l(mu);
            faults.push_back(path + " save " + std::to_string(n) + ": " + a.dump());
          }
          return;
        }
        version = Sha256(content);
        std::lock_guard l(mu);
        acked[path].push_back(content);
        ++count;
      }
    });
  auto until = std::chrono::steady_clock::now() + 120s;
  while (count < 60 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  killed = true;
  host->Kill();
  for (auto& w : writers) w.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  ASSERT_GE(count.load(), 60) << "the writers saved too little before the time ran out";

  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  for (auto& [path, contents] : acked) {
    json list = c.Result("history.list", {{"projectId", id}, {"path", path}});
    std::set<std::string> kept;
    for (auto& e : list["entries"]) {
      json r = c.Result("history.read", {{"projectId", id}, {"path", path}, {"id", e["id"]}});
      if (r.is_object()) kept.insert(c.Drain(r["stream"]).bytes);
    }
    for (size_t n = 0; n < contents.size(); ++n)
      EXPECT_TRUE(kept.count(contents[n])) << path << ": acknowledged save " << n << " of " << contents.size()
                                           << " has no version";
  }
}

}  // namespace
}  // namespace qm::e2e
