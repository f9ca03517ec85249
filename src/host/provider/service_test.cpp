/*
 * Tests the provider service against fakes in memory, then with the real file store and with the
 * real probe asking a scripted HTTP server. The fakes write down what they are asked, so a test
 * can compare the exact calls, addresses and tokens as well as the answers. Fixture joins the
 * fakes to one service and keeps pointers to them, so a failure can be switched on after the
 * service is made. Errors are compared as text of the form "code: message", which fixes the
 * wording users read.
 */
#include "host/provider/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/api/errors.hpp"
#include "host/provider/filestore/filestore.hpp"
#include "host/provider/httpprobe/httpprobe.hpp"
#include "lib/base/log.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/httpscript.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::provider {
namespace {

namespace fs = std::filesystem;

// An error without a code is marked "uncoded: ", so a test can tell a plain store failure from a
// coded answer.
std::string coded(const Error& e) {
  auto* c = api::AsCoded(e);
  return c ? c->code + ": " + c->message : "uncoded: " + e.Text();
}
template <class T>
std::string coded(const Result<T>& r) {
  // Success gives an empty string, so comparing with "" tests for success and prints the error
  // when there is one.
  return r ? "" : coded(r.error());
}

class MemStore final : public Store {
 public:
  // Both the list Load hands out and the last one written: a test fills it before the service
  // starts and reads it after an edit.
  std::vector<Provider> saved;
  bool fail = false;
  int saves = 0;
  Result<std::vector<Provider>> Load() override { return saved; }
  Status Save(const std::vector<Provider>& list) override {
    // Returns before anything changes, so saved stays the last good write and saves counts
    // successful writes only.
    if (fail) return Fail(base::New("write providers.json: input/output error"));
    ++saves;
    saved = list;
    return {};
  }
};

class FakeProbe final : public Probe {
 public:
  std::vector<std::string> asked;
  // Unset means no failure. It is read at each call, so a test can change it halfway.
  Error fail;
  std::vector<std::string> models{"m1", "m2"};
  Result<std::vector<std::string>> Models(const Ctx&, const std::string& address, const std::string& token) override {
    // Noted before the failure check. With an empty token the entry ends in a space, as the
    // expected strings below show.
    asked.push_back("models " + address + " " + token);
    if (fail) return Fail(fail);
    return models;
  }
  Status Reach(const Ctx&, const std::string& address, const std::string& token) override {
    asked.push_back("reach " + address + " " + token);
    if (fail) return Fail(fail);
    return {};
  }
};

class FakeServer final : public Server {
 public:
  std::vector<std::string> calls;
  Error refuse;
  Result<std::string> Prepare(const Ctx&, const Provider& p, const std::string& model) override {
    // Recorded even when the call is then refused, so a test can show that no release follows.
    calls.push_back("prepare " + p.ID + " " + model);
    if (refuse) return Fail(refuse);
    return p.Address();
  }
  void Release(const Provider& p) override { calls.push_back("release " + p.ID); }
  qm::Status CancelDownload(const Provider& p) override {
    calls.push_back("cancel " + p.ID);
    return {};
  }
  qm::Status Download(const Provider& p) override {
    calls.push_back("download " + p.ID);
    return {};
  }
  proto::ProviderStatus Status(const Provider& p) override {
    calls.push_back("status " + p.ID);
    // An ID that belongs to no provider, so the tests can see the service put the right one in its
    // place.
    return {.ID = "ignored", .State = "running"};
  }
};

// A form that Set accepts as a new provider, since its ID is empty. Tests that edit fill in the ID
// of a saved record.
proto::ProviderSetParams custom(std::string name, std::string base = "http://127.0.0.1:4000", std::string token = "") {
  proto::ProviderSetParams s;
  s.Provider.Name = std::move(name);
  s.Provider.Kind = "custom";
  s.Provider.BaseURL = std::move(base);
  s.Provider.Model = "m1";
  s.Token = std::move(token);
  return s;
}

struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeServer> local = std::make_shared<FakeServer>();
  // Asked through the callback at each Remove, so a change between two calls takes effect. An id
  // without an entry yields an empty list.
  std::map<std::string, std::vector<std::string>> users;
  std::unique_ptr<Service> svc;
  // The callback holds this, so a Fixture must stay where it was built; a copy's service would
  // still ask the first one.
  explicit Fixture(std::vector<Provider> stored = {}) {
    // Must come before New, which loads once; later changes to saved do not reach the service.
    store->saved = std::move(stored);
    auto s = Service::New(store, probe, local, [this](const std::string& id) { return users[id]; });
    EXPECT_TRUE(s);
    svc = std::move(*s);
  }
  Provider add(proto::ProviderSetParams p) {
    auto r = svc->Set(p);
    EXPECT_TRUE(r) << coded(r);
    // A failed add is reported above and gives a blank record, so the test goes on without reading
    // an error as a value.
    return r ? *r : Provider{};
  }
};

// Set refuses two names that differ only in case, so this pair is seeded through the store.
TEST(Service, LookUps) {
  Provider a{.ID = "00000000000000aa", .Name = "Local", .Kind = "custom", .BaseURL = "http://x", .Model = "m"};
  Provider b{.ID = "00000000000000bb", .Name = "LOCAL", .Kind = "custom", .BaseURL = "http://y", .Model = "m"};
  Fixture f({a, b});
  EXPECT_EQ(f.svc->Find("")->ID, "anthropic");
  EXPECT_EQ(f.svc->Find("anthropic")->ID, "anthropic");
  // Ids match exactly and names in any case: "Anthropic" is no id, yet "ANTHROPIC" is found as a
  // name just below.
  EXPECT_EQ(coded(f.svc->Find("Anthropic")), "not_found: that provider is gone; choose another");
  EXPECT_EQ(f.svc->Lookup("ANTHROPIC")->ID, "anthropic");
  EXPECT_EQ(f.svc->Lookup("")->ID, "anthropic");
  EXPECT_EQ(f.svc->Lookup("local")->ID, a.ID) << "the earlier of two names in different case";
  EXPECT_EQ(f.svc->Lookup(b.ID)->ID, b.ID);
  EXPECT_EQ(coded(f.svc->Lookup("no\"pe")), "not_found: there is no provider \"no\\\"pe\"");

  auto list = f.svc->List();
  // The built-in record comes first, then the two stored ones in their stored order.
  ASSERT_EQ(list.Providers.size(), 3u);
  EXPECT_EQ(list.Providers[0].ID, "anthropic");
  EXPECT_EQ(list.Providers[2].ID, b.ID);
  EXPECT_EQ(list.Presets.size(), 2u);
}

TEST(Service, RefusalsLeaveEverythingAsItWas) {
  Fixture f;
  auto first = f.add(custom("First"));
  // Taken after the first add, so a write by any refused row would raise the count.
  int saves = f.store->saves;
  // Each row takes a form that would be accepted and changes one thing, so the expected text
  // belongs to that rule alone.
  struct Row {
    std::string what;
    proto::ProviderSetParams p;
    std::string want;
  } rows[] = {
      {"the built-in one", [] { auto p = custom("X"); p.Provider.ID = "anthropic"; return p; }(),
       "invalid: the Anthropic provider cannot be changed"},
      {"a bad name", custom("  "), "invalid: a name is 1 to 40 visible characters on one line"},
      {"named Anthropic", custom("anthropic"), "conflict: a provider with that name already exists"},
      {"a name in use", custom("FIRST"), "conflict: a provider with that name already exists"},
      {"a gone id", [] { auto p = custom("Y"); p.Provider.ID = "ffffffffffffffff"; return p; }(),
       "not_found: that provider is gone"},
      {"a bad address", custom("Z", "ftp://x"), "invalid: the address must start with http:// or https://"},
  };
  for (const auto& r : rows) EXPECT_EQ(coded(f.svc->Set(r.p)), r.want) << r.what;
  EXPECT_EQ(f.store->saves, saves);
  // The built-in record and "First"; none of the refused rows was added.
  EXPECT_EQ(f.svc->List().Providers.size(), 2u);

  // Renaming to its own name in another case is fine.
  auto same = custom("FIRST");
  // With its own id set, the name check passes over this record and "FIRST" no longer clashes with
  // "First".
  same.Provider.ID = first.ID;
  EXPECT_EQ(coded(f.svc->Set(same)), "");
  EXPECT_EQ(f.svc->Find(first.ID)->Name, "FIRST");
}

TEST(Service, AtMostFifty) {
  Fixture f;
  std::vector<Provider> all;
  // Fills the list to MaxProviders with the names P0 to P49, so the next new one is the 51st.
  for (int i = 0; i < 50; ++i) all.push_back(f.add(custom("P" + std::to_string(i))));
  EXPECT_EQ(coded(f.svc->Set(custom("P50"))), "invalid: there are too many providers");
  auto edit = custom("Renamed");
  // An edit replaces a record and adds none, so it is accepted with the list full.
  edit.Provider.ID = all[49].ID;
  EXPECT_EQ(coded(f.svc->Set(edit)), "");
  // The service asks for id::New(8), which comes out as 16 characters.
  EXPECT_EQ(all[0].ID.size(), 16u);
  EXPECT_NE(all[0].ID, all[1].ID);
}

TEST(Service, TokenKeptOnTheSameServerOnly) {
  struct Row {
    std::string what;
    std::function<void(proto::ProviderSetParams&)> edit;
    std::string token;
  } rows[] = {
      {"path of the address", [](auto& p) { p.Provider.BaseURL = "http://127.0.0.1:4000/api"; }, "tok"},
      {"model", [](auto& p) { p.Provider.Model = "m2"; }, "tok"},
      {"host", [](auto& p) { p.Provider.BaseURL = "http://localhost:4000"; }, ""},
      {"port", [](auto& p) { p.Provider.BaseURL = "http://127.0.0.1:4001"; }, ""},
      {"scheme", [](auto& p) { p.Provider.BaseURL = "https://127.0.0.1:4000"; }, ""},
      {"kind", [](auto& p) { p.Provider.Kind = "ollama"; }, ""},
      {"models host", [](auto& p) { p.Provider.ModelsURL = "http://other/v1/models"; }, ""},
      {"a variable", [](auto& p) { p.Provider.Env = {{"ANTHROPIC_MODEL", "x"}}; }, ""},
      {"cleared", [](auto& p) { p.ClearToken = true; }, ""},
      {"a new token", [](auto& p) { p.Token = "  new  "; }, "new"},
  };
  for (const auto& r : rows) {
    // Made anew for each row, so no row starts from another's edit.
    Fixture f;
    auto saved = f.add(custom("Gateway", "http://127.0.0.1:4000", " tok "));
    EXPECT_EQ(saved.Token, "tok");
    // Carries no token, which is the case where Set has to decide whether the stored one stays.
    auto edit = custom("Gateway");
    edit.Provider.ID = saved.ID;
    edit.Provider.HasToken = true;  // ignored
    r.edit(edit);
    auto got = f.svc->Set(edit);
    ASSERT_TRUE(got) << r.what << ": " << coded(got);
    EXPECT_EQ(got->Token, r.token) << r.what;
    // The answer and the stored list are checked apart, as the token has to be right in both.
    EXPECT_EQ(f.store->saved[0].Token, r.token) << r.what;
  }
}

TEST(Service, RemoveNamesItsUsers) {
  Fixture f;
  auto p = f.add(custom("Gateway"));
  // Filled in after the add, because the id is made by Set.
  f.users[p.ID] = {"the project A"};
  EXPECT_EQ(coded(f.svc->Remove(p.ID)), "conflict: Gateway is used by the project A. Choose another provider for it first.");
  // Three users bring out both separators, ", " and " and ", and the plural "them".
  f.users[p.ID] = {"the project A", "the project B", "the role R"};
  EXPECT_EQ(coded(f.svc->Remove(p.ID)),
            "conflict: Gateway is used by the project A, the project B and the role R. Choose another provider for them first.");
  EXPECT_EQ(coded(f.svc->Remove("ffffffffffffffff")), "not_found: that provider is gone");
  // Needed before the store is made to fail: users are checked ahead of the save, so the conflict
  // would hide the store's error.
  f.users.clear();
  f.store->fail = true;
  EXPECT_EQ(coded(f.svc->Remove(p.ID)), "uncoded: write providers.json: input/output error");
  // The built-in record and Gateway: the failed save left the list alone, so the later Remove
  // still finds it.
  EXPECT_EQ(f.svc->List().Providers.size(), 2u);
  f.store->fail = false;
  EXPECT_EQ(f.svc->Remove(p.ID)->Name, "Gateway");
  EXPECT_EQ(f.svc->List().Providers.size(), 1u);
  EXPECT_TRUE(f.store->saved.empty());
}

TEST(Service, FailedSaveKeepsTheList) {
  Fixture f;
  f.add(custom("One"));
  f.store->fail = true;
  EXPECT_EQ(coded(f.svc->Set(custom("Two"))), "uncoded: write providers.json: input/output error");
  auto edit = custom("Renamed");
  // Set refused "Two", so the fake store still holds just "One", whose id the edit needs.
  edit.Provider.ID = f.store->saved[0].ID;
  // The edit path has to leave the list alone too; the call above covered only an addition.
  EXPECT_FALSE(f.svc->Set(edit));
  auto list = f.svc->List();
  ASSERT_EQ(list.Providers.size(), 2u);
  EXPECT_EQ(list.Providers[1].Name, "One");
}

TEST(Service, RuntimesAndModels) {
  Fixture f;
  auto c = f.add(custom("Gateway", "http://127.0.0.1:4000/base", "tok"));
  proto::ProviderSetParams lp;
  lp.Provider.Name = "Local";
  lp.Provider.Kind = "ollama";
  lp.Provider.Model = "family3:8b";
  auto l = f.add(lp);

  // Anthropic: nothing asked of anyone.
  EXPECT_TRUE(f.svc->Test(Ctx::Background(), "anthropic"));
  EXPECT_EQ(f.svc->Models(Ctx::Background(), "")->size(), 0u);
  EXPECT_EQ(*f.svc->Prepare(Ctx::Background(), Builtin(), "x"), "");
  EXPECT_EQ(coded(f.svc->Download("anthropic")), "invalid: Anthropic's models are downloaded on its own server");
  // Covers the calls above: for the built-in provider neither Test nor Models reaches the probe.
  EXPECT_TRUE(f.probe->asked.empty());

  // A custom service is reached at its models address; its base address is what Claude Code gets.
  EXPECT_EQ(*f.svc->Prepare(Ctx::Background(), c, "m9"), "http://127.0.0.1:4000/base");
  EXPECT_TRUE(f.svc->Test(Ctx::Background(), c.ID));
  EXPECT_EQ(*f.svc->Models(Ctx::Background(), c.ID), (std::vector<std::string>{"m1", "m2"}));
  // One entry each for Prepare, Test and Models, in that order. The path "/base" is kept in front
  // of "/v1/models", and the model "m9" plays no part in the check.
  EXPECT_EQ(f.probe->asked, (std::vector<std::string>{"reach http://127.0.0.1:4000/base/v1/models tok",
                                                      "reach http://127.0.0.1:4000/base/v1/models tok",
                                                      "models http://127.0.0.1:4000/base/v1/models tok"}));
  EXPECT_EQ(f.svc->Status(c.ID)->ID, c.ID);
  // The runtime of kind "custom" is no Server, so the status stays blank apart from the ID.
  EXPECT_EQ(f.svc->Status(c.ID)->State, "");
  EXPECT_EQ(coded(f.svc->Download(c.ID)), "invalid: Gateway's models are downloaded on its own server");
  EXPECT_EQ(coded(f.svc->CancelDownload(c.ID)), "invalid: Gateway's models are downloaded on its own server");

  // The local runtime: prepared with no model named for a test, released at once.
  f.probe->asked.clear();
  EXPECT_TRUE(f.svc->Test(Ctx::Background(), l.ID));
  EXPECT_TRUE(f.svc->Download(l.ID));
  EXPECT_TRUE(f.svc->CancelDownload(l.ID));
  auto st = f.svc->Status(l.ID);
  EXPECT_EQ(st->ID, l.ID);
  EXPECT_EQ(st->State, "running");
  // The first entry ends in a space because Test passes an empty model. Models is missing here, as
  // it goes to the probe and not to the runtime.
  EXPECT_EQ(f.local->calls, (std::vector<std::string>{"prepare " + l.ID + " ", "release " + l.ID, "download " + l.ID,
                                                      "cancel " + l.ID, "status " + l.ID}));
  EXPECT_EQ(*f.svc->Models(Ctx::Background(), l.ID), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(f.probe->asked, (std::vector<std::string>{"models http://127.0.0.1:11435/api/tags "}));

  // Failures of the runtime and of the probe, as the user reads them.
  f.local->refuse = Refuse("The model needs more memory than is free", "Close other programs");
  // The refusal comes without a code; Test adds "unavailable" and keeps its text.
  EXPECT_EQ(coded(f.svc->Test(Ctx::Background(), l.ID)),
            "unavailable: The model needs more memory than is free. Close other programs");
  EXPECT_EQ(f.local->calls.back(), "prepare " + l.ID + " ") << "no release after a failed preparation";
  // This one error selects the wording about the token; the next one, which is any other error,
  // gets the wording about reaching the server.
  f.probe->fail = ErrTokenRefused();
  EXPECT_EQ(coded(f.svc->Test(Ctx::Background(), c.ID)),
            "unavailable: Gateway refused the token. Check it in Settings > Providers.");
  f.probe->fail = base::New("the server answered 503 Service Unavailable");
  auto m = f.svc->Models(Ctx::Background(), c.ID);
  ASSERT_FALSE(m);
  // Names the base address, not the models address that was asked. The probe's own text is kept
  // apart, in the detail.
  EXPECT_EQ(coded(m), "unavailable: Gateway is not reachable at http://127.0.0.1:4000/base. Check that its server is running.");
  EXPECT_EQ(api::AsCoded(m.error())->detail, "the server answered 503 Service Unavailable");
  EXPECT_EQ(coded(f.svc->Test(Ctx::Background(), "ffffffffffffffff")), "not_found: that provider is gone; choose another");
}

struct Captured : Logger {
  std::vector<std::string> lines;
  void Print(std::string_view l) override { lines.emplace_back(l); }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and leaves the permission bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

TEST(FileStore, PrivateFileAndDamagedOnesSetAside) {
  testkit::TempDir d("providers-test");
  ::chmod(d.path.c_str(), 0755);
  Captured log;
  // The folder is open to others at this point; Open narrows it to 0700 and logs one line about
  // it.
  auto file = filestore::File::Open(d.path, &log);
  ASSERT_TRUE(file);
  EXPECT_EQ(modeOf(d.path), 0700u);
  ASSERT_EQ(log.lines.size(), 1u);
  auto svc = Service::New(*file, std::make_shared<FakeProbe>(), nullptr, nullptr);
  ASSERT_TRUE(svc);
  // The address ends in a slash here and is stored without it, as the file's text below shows.
  auto saved = (*svc)->Set(custom("Gateway", "http://127.0.0.1:4000/", "secret-token"));
  ASSERT_TRUE(saved);
  std::string path = d / "providers.json";
  EXPECT_EQ(modeOf(path), 0600u);
  // Compared to the last character: two-space indent, the order of the keys, unset fields left out
  // and no newline at the end.
  EXPECT_EQ(testkit::ReadFile(path), "[\n  {\n    \"id\": \"" + saved->ID +
                                         "\",\n    \"name\": \"Gateway\",\n    \"kind\": \"custom\",\n"
                                         "    \"baseUrl\": \"http://127.0.0.1:4000\",\n    \"token\": \"secret-token\",\n"
                                         "    \"model\": \"m1\"\n  }\n]");
  // Read again by a new service, token included.
  auto again = Service::New(*filestore::File::Open(d.path), std::make_shared<FakeProbe>(), nullptr, nullptr);
  // Store and service are both new, so the token can only have come from the file.
  EXPECT_EQ((*again)->Find(saved->ID)->Token, "secret-token");

  // A file opened to others is made private again at open.
  ::chmod(path.c_str(), 0644);
  // Emptied so that the count below covers this Open alone.
  log.lines.clear();
  ASSERT_TRUE(filestore::File::Open(d.path, &log));
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("made it private"), std::string::npos);

  // A damaged file is set aside and the service starts empty.
  testkit::WriteFile(path, "[{\"id\": ");
  log.lines.clear();
  auto damaged = Service::New(*filestore::File::Open(d.path, &log), std::make_shared<FakeProbe>(), nullptr, nullptr);
  ASSERT_TRUE(damaged);
  // Only the built-in record is left; the damaged text costs the list but does not stop the
  // service.
  EXPECT_EQ((*damaged)->List().Providers.size(), 1u);
  EXPECT_FALSE(fs::exists(path));
  bool aside = false;
  // Only the start of the name is compared, so the test does not depend on what follows
  // "damaged-".
  for (const auto& n : testkit::Names(d.path)) aside = aside || n.starts_with("providers.json.damaged-");
  EXPECT_TRUE(aside);
  ASSERT_EQ(log.lines.size(), 1u);

  // A folder in the file's place cannot be read: the service does not start.
  fs::create_directory(path);
  // Open still succeeds here. It is Load that fails, and New passes that on, unlike with the
  // damaged text above, where it started empty.
  EXPECT_FALSE(Service::New(*filestore::File::Open(d.path), std::make_shared<FakeProbe>(), nullptr, nullptr));
}

TEST(Service, ReachesARealServiceThroughTheProbe) {
  testkit::ScriptedServer srv([](const testkit::SeenRequest& r) {
    // Answers by token alone, whatever the path, so the two providers below differ only in being
    // let in or not.
    if (r.Header("authorization") != "Bearer good") return testkit::Answer("401 Unauthorized", "{}");
    // Listed as m2, m1, while the check below expects m1, m2: the probe puts the names in order.
    return testkit::Answer("200 OK", R"({"data":[{"id":"m2"},{"id":"m1"}]})");
  });
  auto store = std::make_shared<MemStore>();
  auto svc = *Service::New(store, std::make_shared<httpprobe::Probe>(), nullptr, nullptr);
  auto good = svc->Set(custom("Good", srv.URL(), "good"));
  auto bad = svc->Set(custom("Bad", srv.URL() + "/", "bad"));
  ASSERT_TRUE(good && bad);
  EXPECT_TRUE(svc->Test(Ctx::Background(), good->ID));
  EXPECT_EQ(*svc->Models(Ctx::Background(), good->ID), (std::vector<std::string>{"m1", "m2"}));
  // The whole way of a refusal: the server's 401 becomes ErrTokenRefused in the probe, and
  // Unreachable turns that into this text.
  EXPECT_EQ(coded(svc->Test(Ctx::Background(), bad->ID)),
            "unavailable: Bad refused the token. Check it in Settings > Providers.");
  // Without a local runtime an Ollama provider prepares like Anthropic's.
  proto::ProviderSetParams lp;
  lp.Provider.Name = "Local";
  lp.Provider.Kind = "ollama";
  lp.Provider.Model = "x";
  auto l = svc->Set(lp);
  ASSERT_TRUE(l);
  // New was given no local runtime, so the kind has no entry and Prepare succeeds with an empty
  // address.
  EXPECT_EQ(*svc->Prepare(Ctx::Background(), *l, ""), "");
}

}  // namespace
}  // namespace qm::provider
