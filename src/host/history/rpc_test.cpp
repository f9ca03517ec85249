/*
 * Drives the history methods through a real server with a client harness, JSON in and JSON out.
 * The Methods tests use the test world's own source and a clock moved by hand, so ids, times and
 * messages can be compared exactly. The RestoreRace tests put the real checkouts and a real folder
 * behind the book and swap the file for a link while a restore runs; they check that the answer is
 * coded and that nothing outside the project changed. In both, a client says Hello before its
 * first call.
 */
#include "host/history/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/history/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::history {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A server over one book and one project, "p". The server's handlers point at the book and the
// resolver and its options at the pool, so all three are declared before it.
struct Methods : ::testing::Test {
  testing::World w;
  // A real folder: the watch-only limits look at the disk.
  const std::string F = w.tmp / "project";
  std::unique_ptr<Book> book;
  // Resolves only project "p" without a repository or checkout; any other request gets the
  // "not_found" that Refusals expects.
  files::CheckoutsFunc checkouts = [this](const proto::CheckoutParams& c) -> Result<std::string> {
    if (c.ProjectID != "p" || !c.Repo.empty() || !c.Checkout.empty())
      return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return F;
  };
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  std::unique_ptr<api::Server> srv;

  void SetUp() override {
    std::filesystem::create_directories(F + "/.git");
    book = w.Open();
    api::Options o;
    o.version = "v1.0.0";
    o.pool = &pool;
    srv = api::Server::New(std::move(o));
    Register(*srv, *book, checkouts);
  }
  // The server goes while the book and the pool its handlers use are still there.
  void TearDown() override { srv.reset(); }

  // Sends one request and parses the answer without exceptions: a missing answer becomes a JSON
  // string and an unreadable one a discarded value. Neither contains "error" or "result", so the
  // test fails with a message instead of throwing.
  static Json call(api::Harness& h, std::string_view method, const Json& params) {
    auto r = h.Call(method, params.dump());
    if (!r) return Json("no answer");
    return Json::parse(*r, nullptr, false);
  }
  // Adds the project and the path to the other params, so a case spells out only what is special
  // to it.
  static Json at(std::string path, Json more = Json::object()) {
    more["projectId"] = "p";
    more["path"] = path;
    return more;
  }
  // The bytes of a stream up to its end frame; "<reset>" when it is reset.
  static std::string drain(api::Harness& h, uint32_t id) {
    std::string got;
    for (;;) {
      auto f = h.Next();
      if (!f) return "<no frame>";
      // Frames of other streams are thrown away, so streams have to be drained one at a time, each
      // before the next read.
      if (f->stream != id) continue;
      if (f->type == proto::TypeData) got += f->payload;
      if (f->type == proto::TypeEnd) return got;
      if (f->type == proto::TypeReset) return "<reset>";
    }
  }
  // Puts the content in place and has the book record it. The second that passes afterwards gives
  // each version its own time, which fixes the order of files in a folder listing.
  void keep(const std::string& path, const std::string& content) {
    w.src->Put(F, path, content);
    book->Record(F, path, {"you", ""});
    w.clock.Advance(1s);
  }
};

// Compares the whole message, since clients show the book's sentence as it is. A failed ASSERT
// leaves only this helper; the calling test goes on.
void expectError(const Json& answer, const std::string& code, const std::string& message) {
  ASSERT_TRUE(answer.contains("error")) << answer;
  EXPECT_EQ(answer["error"]["code"], code) << answer;
  EXPECT_EQ(answer["error"]["message"], message) << answer;
}

TEST_F(Methods, ListFolderAndRead) {
  keep("src/a.txt", "first");
  keep("src/a.txt", "second\n");
  keep("notes.md", "n");
  api::Harness h(*srv);
  h.Hello();

  EXPECT_EQ(call(h, "history.list", at("missing.txt"))["result"], Json::parse(R"({"entries":[]})"));
  // The path is cleaned before the lookup, so "./src//a.txt" finds what was recorded as
  // "src/a.txt".
  auto list = call(h, "history.list", at("./src//a.txt"));
  ASSERT_TRUE(list.contains("result")) << list;
  auto entries = list["result"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  // Ids count up from "0", so "1" is the second version: recorded one second after the first, with
  // the 7 bytes of "second" and its newline.
  EXPECT_EQ(entries[0], Json::parse(R"({"id":"1","path":"src/a.txt","at":"2023-11-14T22:13:21Z",)"
                                    R"("by":{"kind":"you"},"size":7})"))
      << "newest first, in UTC to the second, without folder or hash";

  // "." and the empty path both mean the project's root, while "/" is absolute and refused.
  for (std::string root : {".", "", "/"}) {
    auto folder = call(h, "history.folder", at(root));
    if (root == "/") {
      expectError(folder, "invalid", "that path is not inside the project");
      continue;
    }
    ASSERT_TRUE(folder.contains("result")) << folder;
    auto files = folder["result"]["files"];
    ASSERT_EQ(files.size(), 2u) << root;
    // "notes.md" was recorded last, so it comes first; the two versions of "src/a.txt" are one
    // entry with a count of 2.
    EXPECT_EQ(files[0]["latest"]["path"], "notes.md");
    EXPECT_EQ(files[1]["count"], 2);
    EXPECT_EQ(files[1]["exists"], true);
  }

  // The content follows on a stream; "while" changes nothing for a read.
  for (Json extra : {Json::object(), Json({{"while", "0"}})}) {
    // Id "0" is the older version, so the answer has to come from the kept content and not from
    // the file as it is now.
    extra["id"] = "0";
    auto read = call(h, "history.read", at("src/a.txt", extra));
    ASSERT_TRUE(read.contains("result")) << read;
    // The version is the SHA-256 of the content, which a listing leaves out.
    EXPECT_EQ(read["result"]["version"], testing::sha256("first"));
    EXPECT_EQ(read["result"]["size"], 5);
    EXPECT_FALSE(read["result"].contains("same"));
    EXPECT_EQ(drain(h, read["result"]["stream"].get<uint32_t>()), "first");
  }
}

TEST_F(Methods, Refusals) {
  keep("a.txt", "a");
  keep("b.txt", "b");
  keep(".git/x", "never kept");
  // Two connections to one server: an ordinary one, and one that may only watch.
  api::Harness h(*srv), watcher(*srv, "watch");
  h.Hello();
  watcher.Hello();
  // A version that does exist, but of b.txt: asked for under a.txt it has to be refused just like
  // an id that was not given out.
  std::string bID = book->File(F, "b.txt")[0].ID;

  // The first three refusals come from the book, the path outside from cleaning, the unknown
  // project from the resolver above, and the number given as a path from decoding the params.
  struct {
    std::string method;
    Json params;
    std::string code, message;
  } cases[] = {
      {"history.read", at("a.txt", {{"id", bID}}), "not_found", "that version is no longer kept"},
      {"history.read", at("a.txt", {{"id", "77"}}), "not_found", "that version is no longer kept"},
      {"history.restore", at("a.txt", {{"id", bID}}), "not_found", "that version is no longer kept"},
      {"history.list", at("../outside"), "invalid", "that path is not inside the project"},
      {"history.list", {{"projectId", "q"}, {"path", "a.txt"}}, "not_found", "that project is not open"},
      {"history.list", {{"projectId", "p"}, {"path", 7}}, "invalid", "bad params"},
  };
  for (auto& c : cases) expectError(call(h, c.method, c.params), c.code, c.message);

  // A watch-only connection may read history, but not restore, nor look into .git.
  auto aID = book->File(F, "a.txt")[0].ID;
  // The id is a good one, as the read at the end shows, so the role is the only reason to refuse.
  auto restore = call(watcher, "history.restore", at("a.txt", {{"id", aID}}));
  expectError(restore, "forbidden", "this device can only watch");
  EXPECT_EQ(restore["error"]["reason"], "watch_only");
  auto git = call(watcher, "history.list", at(".git/x"));
  expectError(git, "forbidden", "this device can only watch, and cannot read inside .git");
  EXPECT_TRUE(call(watcher, "history.read", at("a.txt", {{"id", aID}})).contains("result"));
}

TEST_F(Methods, Restore) {
  keep("a.txt", "one");
  keep("a.txt", "two");
  auto list = book->File(F, "a.txt");
  // Versions come newest first, so the older "one" is at index 1.
  std::string one = list[1].ID, two = list[0].ID;
  api::Harness h(*srv);
  h.Hello();

  // The client believes the file holds "one" while it holds "two": the restore is refused, and the
  // next check shows that nothing was written.
  expectError(call(h, "history.restore", at("a.txt", {{"id", one}, {"while", one}})), "conflict",
              "the file changed since that version");
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "two");
  EXPECT_EQ(call(h, "history.restore", at("a.txt", {{"id", one}, {"while", two}}))["result"], Json::object());
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "one");
  auto after = call(h, "history.list", at("a.txt"))["result"]["entries"];
  // Three and not four: "two" was already kept as the newest version, so the restore added only
  // the version it wrote.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["restored"], true);

  // One byte over the largest content the book keeps. Replacing the file would lose what it holds
  // now, so the restore is refused although the wanted version is there.
  w.src->Put(F, "a.txt", std::string(MaxContent + 1, 'x'));
  expectError(call(h, "history.restore", at("a.txt", {{"id", one}})), "too_large",
              "the file as it is now is too large or not text, so it cannot be kept before it is replaced");
}

// The host's own checkouts, with a moment of a restore at which the test
// changes the disk: after the look at whether the file is there, or after its
// content was read and before the write.
class Swapping final : public Source {
 public:
  // The call after which the swap runs.
  enum class At { Exists, Read };
  At at = At::Read;
  std::function<void()> swap;  // run once, then forgotten

  std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& f,
                                                                 const std::vector<std::string>& p) override {
    return real_.Committed(f, p);
  }
  bool Exists(const std::string& f, const std::string& p) override {
    // The answer is taken before the swap, so the book acts on a state of the disk that has just
    // ended.
    bool there = real_.Exists(f, p);
    if (at == At::Exists) fire();
    return there;
  }
  std::set<std::string> Ignored(const std::string& f, const std::vector<std::string>& p) override {
    return real_.Ignored(f, p);
  }
  std::optional<base::SysTime> ModTime(const std::string& f, const std::string& p) override {
    return real_.ModTime(f, p);
  }
  Result<std::string> Read(const std::string& f, const std::string& p) override {
    // The caller gets the old content although the path is a link by the time it has it.
    auto got = real_.Read(f, p);
    if (at == At::Read) fire();
    return got;
  }
  std::string Version(std::string_view b) override { return real_.Version(b); }
  Status Write(const std::string& f, const std::string& p, const std::string& e, std::string_view b) override {
    return real_.Write(f, p, e, b);
  }
  Result<Signatures> Modified(const std::string& f, const std::string& r) override { return real_.Modified(f, r); }
  Result<std::vector<RefMove>> Moves(const std::string& f, base::SysTime s) override { return real_.Moves(f, s); }
  std::vector<std::string> Repos(const std::string& f) override { return real_.Repos(f); }

 private:
  void fire() {
    // The function is taken out before it runs, so later calls during the same restore find
    // nothing to run and the disk changes once.
    if (auto s = std::exchange(swap, nullptr)) s();
  }
  Checkouts real_;
};

TEST(RestoreRace, AFileSwappedForALinkGivesACodedAnswer) {
  namespace fs = std::filesystem;
  testing::World w;
  auto src = std::make_shared<Swapping>();
  // Set before the book is opened, as the book gets its source then.
  w.source = src;
  // The project and the folder "outside" share one parent, so a write that leaves the project
  // shows up in a place the test can list.
  const std::string top = w.tmp / "top";
  const std::string F = top + "/project";
  fs::create_directories(F + "/sub");
  fs::create_directories(top + "/outside");
  ASSERT_EQ(std::system(("git init -q '" + F + "'").c_str()), 0);
  auto book = w.Open();
  ASSERT_TRUE(book);
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.version = "v1.0.0";
  o.pool = &pool;
  auto srv = api::Server::New(std::move(o));
  // Any params lead to this one folder; finding the checkout is not under test here.
  files::CheckoutsFunc anywhere = [&](const proto::CheckoutParams&) -> Result<std::string> { return F; };
  Register(*srv, *book, anywhere);
  api::Harness h(*srv);
  h.Hello();
  auto call = [&](const Json& p) {
    auto r = h.Call("history.restore", p.dump());
    return r ? Json::parse(*r, nullptr, false) : Json("no answer");
  };

  // The targets lie outside the project, inside it or nowhere, as a relative or an absolute path.
  // "self" is replaced below by the file's own name, which gives a link that points at itself.
  struct {
    std::string link;  // what the file becomes a link to
    Swapping::At at;
  } cases[] = {
      {"../../outside/secret", Swapping::At::Read},   {"../../outside/secret", Swapping::At::Exists},
      {top + "/outside/secret", Swapping::At::Read},  {"missing", Swapping::At::Read},
      {"missing", Swapping::At::Exists},              {"a.txt", Swapping::At::Read},
      {"sub", Swapping::At::Read},                    {"sub", Swapping::At::Exists},
      {"other.txt", Swapping::At::Read},              {"other.txt", Swapping::At::Exists},
      {"self", Swapping::At::Read},                   {"self", Swapping::At::Exists},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, so index 1 in its history is its own "one" and not a version from
    // an earlier case.
    const std::string path = "f" + std::to_string(n++) + ".txt";
    // Written again for each case, so damage done by one does not show in the next.
    testkit::WriteFile(top + "/outside/secret", "secret");
    testkit::WriteFile(F + "/other.txt", "other");
    testkit::WriteFile(F + "/" + path, "one");
    book->Record(F, path, {"you", ""});
    w.clock.Advance(1s);
    testkit::WriteFile(F + "/" + path, "two");
    book->Record(F, path, {"you", ""});
    w.clock.Advance(1s);
    std::string first = book->File(F, path)[1].ID;
    src->at = c.at;
    // Armed only after both recordings, which read through the same source and would use the swap
    // up before the restore.
    src->swap = [&, path] {
      fs::remove(F + "/" + path);
      fs::create_symlink(c.link == "self" ? path : c.link, F + "/" + path);
    };
    // Without "while", so a changed file is not refused for that reason alone and the restore gets
    // as far as the swap.
    auto r = call(Json{{"projectId", "p"}, {"path", path}, {"id", first}});
    const std::string where = c.link + (c.at == Swapping::At::Read ? " after the read" : " after the look");
    // Both outcomes are accepted, since the right one depends on the target. What may not come
    // back is the general "internal" error, which tells the client nothing.
    if (r.contains("error")) {
      EXPECT_NE(r["error"]["code"], "internal") << where << ": " << r;
      EXPECT_NE(r["error"]["message"], "something went wrong") << where << ": " << r;
    } else {
      EXPECT_TRUE(r.contains("result")) << where << ": " << r;
    }
    // Holds whatever the answer was: the outside file has its content, no new name stands beside
    // it, and the folder a link pointed to is still a folder.
    EXPECT_EQ(testkit::ReadFile(top + "/outside/secret"), "secret") << where;
    EXPECT_EQ(testkit::Names(top + "/outside"), std::vector<std::string>{"secret"}) << where;
    EXPECT_TRUE(fs::is_directory(F + "/sub")) << where;
    // Removes the link itself and not what it points to.
    fs::remove(F + "/" + path);
  }
}

TEST(RestoreRace, SwappingALinkInAndOutWhileRestoring) {
  namespace fs = std::filesystem;
  testing::World w;
  w.source = std::make_shared<Checkouts>();
  const std::string top = w.tmp / "top";
  const std::string F = top + "/project";
  fs::create_directories(F);
  fs::create_directories(top + "/outside");
  ASSERT_EQ(std::system(("git init -q '" + F + "'").c_str()), 0);
  testkit::WriteFile(top + "/outside/secret", "secret");
  auto book = w.Open();
  ASSERT_TRUE(book);
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.version = "v1.0.0";
  o.pool = &pool;
  auto srv = api::Server::New(std::move(o));
  files::CheckoutsFunc anywhere = [&](const proto::CheckoutParams&) -> Result<std::string> { return F; };
  Register(*srv, *book, anywhere);
  api::Harness h(*srv);
  h.Hello();
  testkit::WriteFile(F + "/f.txt", "one");
  book->Record(F, "f.txt", {"you", ""});
  w.clock.Advance(1s);
  testkit::WriteFile(F + "/f.txt", "two");
  book->Record(F, "f.txt", {"you", ""});
  // The last in a newest-first list is the oldest version, "one".
  std::string first = book->File(F, "f.txt").back().ID;

  std::atomic<bool> stop{false};
  // Keeps replacing f.txt while the main thread restores it. Its file errors go into ec and are
  // ignored, as the restores work on the same path.
  std::thread swapper([&] {
    const char* links[] = {"../outside/secret", "self", "gone", "."};
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      const std::string tmp = F + "/.swap";
      fs::remove(tmp, ec);
      if (i % 2) {
        // Odd rounds make links and even ones plain files: i = 1 takes the first target, 3 "self",
        // 5 "gone", 7 the folder itself, and 9 starts over.
        const std::string to = links[(i / 2) % 4];
        fs::create_symlink(to == "self" ? "f.txt" : to, tmp, ec);
      } else {
        testkit::WriteFile(tmp, "file " + std::to_string(i));
      }
      // Built under another name and renamed over f.txt, so the path changes in one step with no
      // moment in which it is missing.
      fs::rename(tmp, F + "/f.txt", ec);
    }
  });
  // Counts equal answers, so 300 tries end in one check for each kind of answer, with how often it
  // came.
  std::map<std::string, int> answers;
  for (int i = 0; i < 300; ++i) {
    auto r = h.Call("history.restore", Json{{"projectId", "p"}, {"path", "f.txt"}, {"id", first}}.dump());
    auto j = r ? Json::parse(*r, nullptr, false) : Json("no answer");
    ++answers[j.contains("error") ? j["error"]["code"].get<std::string>() + ": " + j["error"]["message"].get<std::string>()
                                  : j.contains("result") ? "ok" : j.dump()];
  }
  // The thread is joined before the checks, so the disk no longer changes while they look at it.
  stop = true;
  swapper.join();
  for (const auto& [a, n] : answers) {
    EXPECT_FALSE(a.starts_with("internal")) << a << " (" << n << " times)";
    // An answer is "ok" or "code: message"; a lost or unreadable one has no ": " and fails here.
    EXPECT_TRUE(a == "ok" || a.find(": ") != std::string::npos) << a;
  }
  EXPECT_EQ(testkit::ReadFile(top + "/outside/secret"), "secret");
  EXPECT_EQ(testkit::Names(top + "/outside"), std::vector<std::string>{"secret"});
  // The parent is listed too, which would show a temporary file left beside the project.
  EXPECT_EQ(testkit::Names(top), (std::vector<std::string>{"outside", "project"}));
}

}  // namespace
}  // namespace qm::history
