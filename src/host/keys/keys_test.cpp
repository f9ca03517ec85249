#include "host/keys/keys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/api/errors.hpp"
#include "host/api/testutil_test.hpp"
#include "lib/hostlog/hostlog.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::keys {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("keys-test") {}
  std::string file(std::string_view name) const { return *this / name; }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string codeOf(const Status& st) {
  if (st) return "";
  auto* c = api::AsCoded(st.error());
  return c ? c->code + ": " + c->message : "uncoded: " + st.error().Text();
}

TEST(Keys, Mask) {
  EXPECT_EQ(Mask("sk-ant-0123456789abcdefg"), "sk-ant-…defg");                   // 24 characters
  EXPECT_EQ(Mask("sk-ant-0123456789abcdef"), "••••••••");                        // 23
  EXPECT_EQ(Mask("x"), "••••••••");
  EXPECT_EQ(Mask("ééééééé0123456789abcüüüü"), "ééééééé…üüüü");                 // counted in characters
  EXPECT_EQ(Mask("ééééééé0123456789abüüüü"), "••••••••");
}

TEST(Keys, SetChecksNameAndValue) {
  TempDir d;
  auto s = Store::Open(d.path);
  ASSERT_TRUE(s.has_value());
  const std::string name = "invalid: the name must start with ANTHROPIC_ or CLAUDE_CODE_, then use capitals, digits or _";
  const std::string value = "invalid: a key is one line of at most 4 KB";
  struct Row {
    std::string name, value, want;
  };
  const Row rows[] = {
      {"ANTHROPIC_API_KEY", "sk-1", ""},
      {"CLAUDE_CODE_USE_BEDROCK", "1", ""},
      {"ANTHROPIC_" + std::string(80, 'A'), "v", ""},
      {"anthropic_api_key", "v", name},
      {"ANTHROPIC_", "v", name},
      {"ANTHROPIC_" + std::string(81, 'A'), "v", name},
      {"ANTHROPIC_api", "v", name},
      {"OPENAI_API_KEY", "v", name},
      {"ANTHROPIC_API_KEY", "first\nsecond", value},
      {"ANTHROPIC_API_KEY", "a\tb", value},
      {"ANTHROPIC_API_KEY", "a\u0085b", value},
      {"ANTHROPIC_API_KEY", " \n\t", value},
      {"ANTHROPIC_API_KEY", "", value},
      {"ANTHROPIC_API_KEY", std::string(4097, 'k'), value},
      {"ANTHROPIC_API_KEY", "  " + std::string(4096, 'k') + "\n", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(codeOf((*s)->Set(r.name, "p1", r.value)), r.want) << r.name << " " << r.value;
  // The trimmed value is what is kept.
  EXPECT_EQ((*s)->Env("p1")[0], "ANTHROPIC_API_KEY=" + std::string(4096, 'k'));
  EXPECT_EQ((*s)->Env("p1").size(), 3u);
}

TEST(Keys, EntriesKeepTheirPlaceAndProject) {
  TempDir d;
  auto s = std::move(*Store::Open(d.path));
  ASSERT_TRUE(s->Set("ANTHROPIC_API_KEY", "p1", "one").has_value());
  ASSERT_TRUE(s->Set("ANTHROPIC_BASE_URL", "p1", "http://x").has_value());
  ASSERT_TRUE(s->Set("ANTHROPIC_API_KEY", "p2", "two").has_value());
  ASSERT_TRUE(s->Set("ANTHROPIC_API_KEY", "p1", " three ").has_value());
  EXPECT_EQ(s->Env("p1"), (std::vector<std::string>{"ANTHROPIC_API_KEY=three", "ANTHROPIC_BASE_URL=http://x"}));
  EXPECT_EQ(s->Env("p2"), std::vector<std::string>{"ANTHROPIC_API_KEY=two"});
  EXPECT_TRUE(s->Env("P1").empty());
  auto list = s->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (proto::Key{"ANTHROPIC_API_KEY", "p1", "••••••••"}));
  EXPECT_EQ(list[2].ProjectID, "p2");

  // The file holds the same order, privately.
  Json file = Json::parse(testkit::ReadFile(s->Path()));
  EXPECT_EQ(file, Json::parse(R"([{"name":"ANTHROPIC_API_KEY","projectId":"p1","value":"three"},
                                  {"name":"ANTHROPIC_BASE_URL","projectId":"p1","value":"http://x"},
                                  {"name":"ANTHROPIC_API_KEY","projectId":"p2","value":"two"}])"));
  EXPECT_EQ(modeOf(s->Path()), 0600u);

  EXPECT_EQ(codeOf(s->Remove("ANTHROPIC_BASE_URL", "p2")), "not_found: that key is gone");
  ASSERT_TRUE(s->Remove("ANTHROPIC_BASE_URL", "p1").has_value());
  auto again = std::move(*Store::Open(d.path));
  EXPECT_EQ(again->Env("p1"), std::vector<std::string>{"ANTHROPIC_API_KEY=three"});
  EXPECT_EQ(again->List().size(), 2u);
}

TEST(Keys, AtMostTwoHundred) {
  TempDir d;
  std::vector<Entry> full;
  for (int i = 0; i < 200; ++i) full.push_back({"ANTHROPIC_K" + std::to_string(i), "p", "v"});
  ASSERT_TRUE(statefile::Save(d.file("keys.json"), full).has_value());
  auto s = std::move(*Store::Open(d.path));
  EXPECT_EQ(codeOf(s->Set("ANTHROPIC_NEW", "p", "v")), "invalid: there are too many keys");
  EXPECT_EQ(codeOf(s->Set("ANTHROPIC_K7", "q", "v")), "invalid: there are too many keys");
  EXPECT_EQ(codeOf(s->Set("ANTHROPIC_K7", "p", "changed")), "");
  EXPECT_EQ(s->Env("p")[7], "ANTHROPIC_K7=changed");
}

TEST(Keys, FailedSaveKeepsTheOldList) {
  TempDir d;
  auto s = std::move(*Store::Open(d.path));
  ASSERT_TRUE(s->Set("ANTHROPIC_API_KEY", "p", "old").has_value());
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Write ? ENOSPC : 0; });
  auto st = s->Set("ANTHROPIC_API_KEY", "p", "new");
  auto rm = s->Remove("ANTHROPIC_API_KEY", "p");
  store::SetFault(nullptr);
  EXPECT_EQ(codeOf(st).rfind("uncoded: ", 0), 0u);
  EXPECT_FALSE(rm.has_value());
  EXPECT_EQ(s->Env("p"), std::vector<std::string>{"ANTHROPIC_API_KEY=old"});
  EXPECT_EQ(Json::parse(testkit::ReadFile(s->Path()))[0]["value"], "old");
}

TEST(Keys, OpenRepairsModesAndSetsDamagedFilesAside) {
  TempDir d;
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });

  ::chmod(d.path.c_str(), 0755);
  {
    std::ofstream(d.file("keys.json")) << R"([{"name":"ANTHROPIC_API_KEY","projectId":"p","value":"v"}])";
  }
  ::chmod(d.file("keys.json").c_str(), 0644);
  auto s = Store::Open(d.path, &log);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(modeOf(d.path), 0700u);
  EXPECT_EQ(modeOf(d.file("keys.json")), 0600u);
  EXPECT_EQ((*s)->List().size(), 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("made it private"), std::string::npos);

  // Private already: nothing to say.
  lines.clear();
  ASSERT_TRUE(Store::Open(d.path, &log).has_value());
  EXPECT_TRUE(lines.empty());

  {
    std::ofstream(d.file("keys.json")) << R"([{"name":"ANTHROPIC_API_KEY", broken)";
  }
  auto damaged = Store::Open(d.path, &log);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_TRUE((*damaged)->List().empty());
  EXPECT_FALSE(fs::exists(d.file("keys.json")));
  auto aside = statefile::Damaged(d.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind(d.file("keys.json.damaged-"), 0), 0u);
}

struct Recorded {
  std::string action, target;
};

// The methods over a connection, with the host's log going to "host.log".
TEST(Keys, OverTheConnectionAndNeverInTheLog) {
  TempDir d;
  auto opened = hostlog::Open(d.path);
  ASSERT_TRUE(opened.log);
  auto hlog = opened.log;
  hostlog::LineLogger toFile([hlog](std::string_view b) { return hlog->Write(b); });
  // Lines as written, before the log's redaction, so the test does not lean on it.
  std::mutex rawMu;
  std::string raw;
  base::FuncLogger logger([&](std::string_view l) {
    {
      std::lock_guard g(rawMu);
      raw.append(l).push_back('\n');
    }
    toFile.Print(l);
  });

  base::FakeClock clock;
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.log = &logger;
  o.clock = &clock;
  o.pool = &pool;
  auto srv = api::Server::New(o);

  auto store = Store::Open(d.path, &logger);
  ASSERT_TRUE(store.has_value());
  std::shared_ptr<Store> keys = std::move(*store);
  std::mutex mu;
  std::vector<Recorded> audit;
  Register(
      *srv, keys,
      [](const std::string& id) -> Status {
        if (id == "open") return {};
        return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
      },
      [&](const Ctx&, std::string_view action, std::string_view target) {
        std::lock_guard l(mu);
        audit.push_back({std::string(action), std::string(target)});
      });

  // Nothing the redactor would hide by itself.
  const std::string secret = "correct-horse-battery-staple";
  api::Harness h(*srv, "owner");
  h.Hello();
  auto call = [&](std::string_view method, const std::string& params) {
    return api::testing::Parse(h.Call(method, params));
  };

  auto r = call("keys.set", R"({"name":"ANTHROPIC_API_KEY","projectId":"closed","value":")" + secret + "\"}");
  EXPECT_EQ(r["error"]["message"], "that project is not open");
  r = call("keys.set", R"({"name":"ANTHROPIC_API_KEY","projectId":"","value":")" + secret + "\"}");
  EXPECT_EQ(r["error"]["message"], "that project is not open");
  r = call("keys.set", R"({"name":"bad","projectId":"open","value":")" + secret + "\"}");
  EXPECT_EQ(r["error"]["code"], "invalid");
  r = call("keys.set", R"({"name":"ANTHROPIC_API_KEY","projectId":"open","value":")" + secret + "\\n" + secret + "\"}");
  EXPECT_EQ(r["error"]["message"], "a key is one line of at most 4 KB");
  EXPECT_TRUE(audit.empty());
  EXPECT_FALSE(fs::exists(d.file("keys.json")));

  r = call("keys.set", R"({"name":"ANTHROPIC_API_KEY","projectId":"open","value":")" + secret + "\"}");
  EXPECT_EQ(r["result"], Json::parse(R"({"keys":[{"name":"ANTHROPIC_API_KEY","projectId":"open","masked":"correct…aple"}]})"));
  EXPECT_EQ(keys->Env("open"), std::vector<std::string>{"ANTHROPIC_API_KEY=" + secret});

  // A failed save is an internal failure for the client, logged with its detail.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Rename ? EIO : 0; });
  r = call("keys.set", R"({"name":"ANTHROPIC_API_KEY","projectId":"open","value":")" + secret + "x\"}");
  store::SetFault(nullptr);
  EXPECT_EQ(r["error"]["code"], "internal");

  r = call("keys.list", "");
  EXPECT_EQ(r["result"]["keys"].size(), 1u);
  EXPECT_EQ(r.dump().find(secret), std::string::npos);
  r = call("keys.remove", R"({"name":"ANTHROPIC_API_KEY","projectId":"other"})");
  EXPECT_EQ(r["error"]["message"], "that key is gone");
  r = call("keys.remove", R"({"name":"ANTHROPIC_API_KEY","projectId":"open"})");
  EXPECT_EQ(r["result"], Json::parse(R"({"keys":[]})"));

  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].action, "key_set");
  EXPECT_EQ(audit[0].target, "ANTHROPIC_API_KEY");
  EXPECT_EQ(audit[1].action, "key_remove");

  // Something reached the log (the failed save), but never the value or a piece of it.
  auto all = hlog->All();
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("api: "), std::string::npos) << *all;
  std::lock_guard g(rawMu);
  for (const std::string* text : {&*all, &raw}) {
    EXPECT_EQ(text->find("horse-battery"), std::string::npos) << *text;
    EXPECT_EQ(text->find("staple"), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace qm::keys
