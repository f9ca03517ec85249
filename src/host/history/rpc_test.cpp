#include "host/history/rpc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

struct Methods : ::testing::Test {
  testing::World w;
  // A real folder: the watch-only limits look at the disk.
  const std::string F = w.tmp / "project";
  std::unique_ptr<Book> book;
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  std::unique_ptr<api::Server> srv;

  void SetUp() override {
    std::filesystem::create_directories(F + "/.git");
    book = w.Open();
    api::Options o;
    o.Version = "v1.0.0";
    o.Pool = &pool;
    srv = api::Server::New(std::move(o));
    Register(*srv, *book, [this](const std::string& project, const std::string& repo, const std::string& checkout)
                              -> Result<std::string> {
      if (project != "p" || !repo.empty() || !checkout.empty())
        return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
      return F;
    });
  }
  void TearDown() override { srv.reset(); }

  static Json call(api::Harness& h, std::string_view method, const Json& params) {
    auto r = h.Call(method, params.dump());
    if (!r) return Json("no answer");
    return Json::parse(*r, nullptr, false);
  }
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
      if (f->stream != id) continue;
      if (f->type == proto::TypeData) got += f->payload;
      if (f->type == proto::TypeEnd) return got;
      if (f->type == proto::TypeReset) return "<reset>";
    }
  }
  void keep(const std::string& path, const std::string& content) {
    w.src->Put(F, path, content);
    book->Record(F, path, {"you", ""});
    w.clock.Advance(1s);
  }
};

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
  auto list = call(h, "history.list", at("./src//a.txt"));
  ASSERT_TRUE(list.contains("result")) << list;
  auto entries = list["result"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], Json::parse(R"({"id":"1","path":"src/a.txt","at":"2023-11-14T22:13:21Z",)"
                                    R"("by":{"kind":"you"},"size":7})"))
      << "newest first, in UTC to the second, without folder or hash";

  for (std::string root : {".", "", "/"}) {
    auto folder = call(h, "history.folder", at(root));
    if (root == "/") {
      expectError(folder, "invalid", "that path is not inside the project");
      continue;
    }
    ASSERT_TRUE(folder.contains("result")) << folder;
    auto files = folder["result"]["files"];
    ASSERT_EQ(files.size(), 2u) << root;
    EXPECT_EQ(files[0]["latest"]["path"], "notes.md");
    EXPECT_EQ(files[1]["count"], 2);
    EXPECT_EQ(files[1]["exists"], true);
  }

  // The content follows on a stream; "while" changes nothing for a read.
  for (Json extra : {Json::object(), Json({{"while", "0"}})}) {
    extra["id"] = "0";
    auto read = call(h, "history.read", at("src/a.txt", extra));
    ASSERT_TRUE(read.contains("result")) << read;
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
  api::Harness h(*srv), watcher(*srv, "watch");
  h.Hello();
  watcher.Hello();
  std::string bID = book->File(F, "b.txt")[0].ID;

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
  std::string one = list[1].ID, two = list[0].ID;
  api::Harness h(*srv);
  h.Hello();

  expectError(call(h, "history.restore", at("a.txt", {{"id", one}, {"while", one}})), "conflict",
              "the file changed since that version");
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "two");
  EXPECT_EQ(call(h, "history.restore", at("a.txt", {{"id", one}, {"while", two}}))["result"], Json::object());
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "one");
  auto after = call(h, "history.list", at("a.txt"))["result"]["entries"];
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["restored"], true);

  w.src->Put(F, "a.txt", std::string(MaxContent + 1, 'x'));
  expectError(call(h, "history.restore", at("a.txt", {{"id", one}})), "too_large",
              "the file as it is now is too large or not text, so it cannot be kept before it is replaced");
}

}  // namespace
}  // namespace qm::history
