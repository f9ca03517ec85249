/*
 * Pins the rules for saving a provider, the same-server test, the generated environment, the
 * choice for a session and the JSON that clients see. Most tests are tables: service or local
 * supplies a record that passes, a row changes one thing, and checked must give the expected
 * refusal. The refusals are compared word for word, code included, so rewording a message in the
 * rules means changing it here too. Rows that break two rules at once fix the order in which the
 * rules apply.
 */
#include "host/provider/provider.hpp"

#include <gtest/gtest.h>

#include "host/api/errors.hpp"

namespace qm::provider {
namespace {

// Flattens a result to one comparable string: "" for success, "code: message" for a coded error.
// An error without a code gets its own prefix, so it cannot match an expected refusal by accident.
std::string refusal(const Result<Provider>& r) {
  if (r) return "";
  auto* c = api::AsCoded(r.error());
  return c ? c->code + ": " + c->message : "uncoded: " + r.error().Text();
}

// Valid as it stands, so a refusal in a table comes from that row's edit.
Provider service(std::string base = "http://127.0.0.1:4000") {
  Provider p;
  p.Name = "Gateway";
  p.Kind = "custom";
  p.BaseURL = std::move(base);
  p.Model = "m1";
  return p;
}

// Leaves the numbers at zero and the texts empty, which lets the same record test the filling-in
// of defaults.
Provider local() {
  Provider p;
  p.Name = "Local";
  p.Kind = "ollama";
  p.Model = "family3:8b";
  return p;
}

// The limit counts bytes: "é" and 38 letters make 2 + 38 = 40 and pass, while 14 euro signs are
// refused although they are far fewer than 40 characters. The last five rows are short enough, so
// the invisible character in each is what fails.
TEST(Rules, Names) {
  // One message covers empty, too long and invisible alike.
  const std::string name = "invalid: a name is 1 to 40 visible characters on one line";
  struct Row {
    std::string name, want;
  } rows[] = {
      {"  Local  ", ""},
      {std::string(40, 'a'), ""},
      {std::string(41, 'a'), name},
      {"", name},
      {"   ", name},
      {"é" + std::string(38, 'a'), ""},   // 40 bytes
      {[] {                                // 14 three-byte characters: 42 bytes
         std::string s;
         for (int i = 0; i < 14; ++i) s += "€";
         return s;
       }(),
       name},
      {"a\tb", name},
      {"a\u200bb", name},
      {"a\u2028b", name},
      {"a\U000E0041b", name},
      {"a\u0085b", name},
  };
  // A fresh record for each row, so no edit reaches the next.
  for (const auto& r : rows) {
    auto p = service();
    p.Name = r.name;
    EXPECT_EQ(refusal(checked(p)), r.want) << r.name;
  }
  auto p = service();
  p.Name = "  Local  ";
  // The table shows that a padded name passes; this shows that the padding is gone from what would
  // be saved.
  EXPECT_EQ(checked(p)->Name, "Local");
}

// Lengths are tried on both sides of the limit: a token of 4096 bytes passes and one of 4097 does
// not. The "/v1/" row depends on the slash being removed before the ending is tested; otherwise it
// would be accepted.
TEST(Rules, EveryRefusalOfTheRecord) {
  // Shared by the rows whose address fails webURL, whatever the cause: user information, query,
  // fragment, scheme or host.
  const std::string web = "invalid: the address must start with http:// or https://";
  struct Row {
    std::string what;
    // A function rather than a value, so that a row can change whichever field it is about.
    std::function<void(Provider&)> edit;
    std::string want;
  } rows[] = {
      {"a sound service", [](Provider&) {}, ""},
      {"no model", [](Provider& p) { p.Model = "  "; }, "invalid: name the model the server runs"},
      {"bad model", [](Provider& p) { p.Model = "-x"; }, "invalid: that is not a model name"},
      {"long token", [](Provider& p) { p.Token = std::string(4097, 't'); }, "invalid: a token is one line of at most 4 KB"},
      {"token of two lines", [](Provider& p) { p.Token = "a\nb"; }, "invalid: a token is one line of at most 4 KB"},
      {"token of 4 KB", [](Provider& p) { p.Token = std::string(4096, 't'); }, ""},
      {"models address", [](Provider& p) { p.ModelsURL = "ftp://x/models"; },
       "invalid: the models address must start with http:// or https://"},
      {"models address trimmed", [](Provider& p) { p.ModelsURL = " https://x/models "; }, ""},
      {"no kind", [](Provider& p) { p.Kind = ""; }, "invalid: a provider is an Anthropic-compatible service or a local Ollama"},
      {"anthropic kind", [](Provider& p) { p.Kind = "anthropic"; },
       "invalid: a provider is an Anthropic-compatible service or a local Ollama"},
      {"/v1", [](Provider& p) { p.BaseURL = "http://127.0.0.1:4000/v1/"; },
       "invalid: leave /v1 off the address: Claude Code adds it"},
      {"user", [](Provider& p) { p.BaseURL = "http://user@127.0.0.1:4000"; }, web},
      {"query", [](Provider& p) { p.BaseURL = "http://127.0.0.1:4000/?a=1"; }, web},
      {"fragment", [](Provider& p) { p.BaseURL = "http://127.0.0.1:4000/#x"; }, web},
      {"ftp", [](Provider& p) { p.BaseURL = "ftp://127.0.0.1:4000"; }, web},
      {"no scheme", [](Provider& p) { p.BaseURL = "127.0.0.1:4000"; }, web},
      {"no host", [](Provider& p) { p.BaseURL = "http:///path"; }, web},
      {"empty", [](Provider& p) { p.BaseURL = ""; }, web},
      {"capital scheme", [](Provider& p) { p.BaseURL = "HTTP://127.0.0.1:4000"; }, ""},
      {"https with a path", [](Provider& p) { p.BaseURL = "https://gateway.example/api/"; }, ""},
  };
  for (const auto& r : rows) {
    auto p = service();
    r.edit(p);
    EXPECT_EQ(refusal(checked(p)), r.want) << r.what;
  }
  // Blanks outside and two slashes inside them: trimming has to come first, or the slashes would
  // not be at the end.
  auto p = service("  http://127.0.0.1:4000/api//  ");
  EXPECT_EQ(checked(p)->BaseURL, "http://127.0.0.1:4000/api");
}

// Starts from a record without numbers and checks each default, then tries values around the
// limits. 2047 and 1048577 are one outside the context range. The negative values show that a
// default replaces zero alone and does not hide a wrong number.
TEST(Rules, LocalServers) {
  auto filled = checked(local());
  // Stops here on a refusal, because the lines below read the record through the result.
  ASSERT_TRUE(filled) << filled.error().Text();
  EXPECT_EQ(filled->ContextLength, 65536);
  EXPECT_EQ(filled->KVCacheType, "q8_0");
  EXPECT_EQ(filled->Parallel, 1);
  EXPECT_EQ(filled->IdleTimeout, "10m");
  EXPECT_EQ(filled->Port, 11435);
  // Built from the filled-in port, so the addresses of a local record are right only after checked
  // has run.
  EXPECT_EQ(filled->Address(), "http://127.0.0.1:11435");
  EXPECT_EQ(filled->ModelsAddress(), "http://127.0.0.1:11435/api/tags");

  // The port 11434 row expects its own message, not the range message, although the number is
  // within the range. The last row gives a nonsense address and still passes, since a local
  // server's address comes from its port.
  struct Row {
    std::string what;
    std::function<void(Provider&)> edit;
    std::string want;
  } rows[] = {
      {"app port", [](Provider& p) { p.Port = 11434; }, "invalid: port 11434 is the Ollama app's own; choose another"},
      {"port 80", [](Provider& p) { p.Port = 80; }, "invalid: the port is 1024 to 65535"},
      {"port 65536", [](Provider& p) { p.Port = 65536; }, "invalid: the port is 1024 to 65535"},
      {"negative port", [](Provider& p) { p.Port = -1; }, "invalid: the port is 1024 to 65535"},
      {"25h", [](Provider& p) { p.IdleTimeout = "25h"; }, "invalid: the idle timeout is a time such as 10m, at most 24h"},
      {"-1m", [](Provider& p) { p.IdleTimeout = "-1m"; }, "invalid: the idle timeout is a time such as 10m, at most 24h"},
      {"words", [](Provider& p) { p.IdleTimeout = "soon"; }, "invalid: the idle timeout is a time such as 10m, at most 24h"},
      {"24h", [](Provider& p) { p.IdleTimeout = "24h"; }, ""},
      {"0s", [](Provider& p) { p.IdleTimeout = "0s"; }, ""},
      {"1h30m", [](Provider& p) { p.IdleTimeout = " 1h30m "; }, ""},
      {"context too long", [](Provider& p) { p.ContextLength = 1048577; },
       "invalid: the context length is 2048 to 1048576 tokens"},
      {"context too short", [](Provider& p) { p.ContextLength = 2047; },
       "invalid: the context length is 2048 to 1048576 tokens"},
      {"negative context", [](Provider& p) { p.ContextLength = -5; },
       "invalid: the context length is 2048 to 1048576 tokens"},
      {"cache", [](Provider& p) { p.KVCacheType = "q5"; }, "invalid: the KV cache type is one of f16, q8_0, q4_0"},
      {"parallel 9", [](Provider& p) { p.Parallel = 9; }, "invalid: parallel requests are 1 to 8"},
      {"negative parallel", [](Provider& p) { p.Parallel = -1; }, "invalid: parallel requests are 1 to 8"},
      {"address not checked", [](Provider& p) { p.BaseURL = "not an address"; }, ""},
  };
  for (const auto& r : rows) {
    auto p = local();
    r.edit(p);
    EXPECT_EQ(refusal(checked(p)), r.want) << r.what;
  }
  auto p = local();
  p.IdleTimeout = " 1h30m ";
  // The text is stored trimmed but otherwise as typed; the parsed duration is used for the check
  // and then dropped.
  EXPECT_EQ(checked(p)->IdleTimeout, "1h30m");
}

// Each row puts a list of variables on a sound service. OPENAI_API_KEY breaks two rules, the
// prefix and the "_KEY" ending, and must be answered with the prefix message, which quotes the
// name. Names that have passed the prefix rule appear in the messages without quotes.
TEST(Rules, Variables) {
  // Goes through checked rather than checkEnv directly, so the rows also prove that a record's
  // variables are checked on saving.
  auto pairs = [](std::vector<EnvPair> env) {
    auto p = service();
    p.Env = std::move(env);
    return refusal(checked(p));
  };
  // The common ending of the reserved-name refusals; the rows put the name in front.
  const std::string reserved = "cannot be set: the address and Token fields say where requests go and how they sign in";
  struct Row {
    std::vector<EnvPair> env;
    std::string want;
  } rows[] = {
      {{{"ANTHROPIC_MODEL", "x"}, {"API_TIMEOUT_MS", "60000"}, {"DISABLE_TELEMETRY", "1"}}, ""},
      {{{"OPENAI_API_KEY", "x"}},
       "invalid: \"OPENAI_API_KEY\" cannot be set: a variable starts with ANTHROPIC_ or CLAUDE_CODE_, or is one of "
       "MAX_THINKING_TOKENS, API_TIMEOUT_MS, DISABLE_TELEMETRY"},
      {{{"ANTHROPIC_API_KEY", "x"}}, "invalid: put the token in the Token field, not in ANTHROPIC_API_KEY"},
      {{{"ANTHROPIC_AUTH_TOKEN", "x"}}, "invalid: put the token in the Token field, not in ANTHROPIC_AUTH_TOKEN"},
      {{{"ANTHROPIC_CUSTOM_HEADERS", "x"}}, "invalid: put the token in the Token field, not in ANTHROPIC_CUSTOM_HEADERS"},
      {{{"CLAUDE_CODE_CLIENT_SECRET", "x"}}, "invalid: put the token in the Token field, not in CLAUDE_CODE_CLIENT_SECRET"},
      {{{"ANTHROPIC_BASE_URL", "x"}}, "invalid: ANTHROPIC_BASE_URL " + reserved},
      {{{"CLAUDE_CODE_USE_BEDROCK", "1"}}, "invalid: CLAUDE_CODE_USE_BEDROCK " + reserved},
      {{{"ANTHROPIC_MODEL", "a"}, {"ANTHROPIC_MODEL", "b"}}, "invalid: ANTHROPIC_MODEL is set twice"},
      {{{"ANTHROPIC_MODEL", ""}}, "invalid: ANTHROPIC_MODEL needs a value of one line, at most 4 KB"},
      {{{"ANTHROPIC_MODEL", "a\nb"}}, "invalid: ANTHROPIC_MODEL needs a value of one line, at most 4 KB"},
      {{{"ANTHROPIC_MODEL", std::string(4097, 'v')}}, "invalid: ANTHROPIC_MODEL needs a value of one line, at most 4 KB"},
      // The first broken pair decides.
      {{{"ANTHROPIC_MODEL", ""}, {"bad", "x"}}, "invalid: ANTHROPIC_MODEL needs a value of one line, at most 4 KB"},
  };
  // The first name labels a failing row; the guard protects against a row with an empty list.
  for (const auto& r : rows) EXPECT_EQ(pairs(r.env), r.want) << (r.env.empty() ? "" : r.env[0].Name);

  // 51 pairs are refused before any is looked at.
  std::vector<EnvPair> many(51, {"bad name", ""});
  // The pairs are wrong in name and in value as well, so getting the count message proves that the
  // count is tested first.
  EXPECT_EQ(pairs(many), "invalid: a provider sets at most 50 variables");

  // A long unchecked name is shown quoted and cut to 80 bytes.
  std::string longName(200, 'x');
  // 91 is the length of the part compared: 9 for "invalid: ", then 80 letters and two quotation
  // marks. The explanation after it is not tested here.
  EXPECT_EQ(pairs({{longName, "v"}}).substr(0, 91), "invalid: \"" + std::string(80, 'x') + "\"");
  // The cut counts the original bytes: a, the quotation mark and the line break are 3, leaving
  // room for 77 of the letters. The two escapes then lengthen the result beyond 80.
  EXPECT_EQ(visible("a\"\n" + std::string(100, 'b')), "\"a\\\"\\n" + std::string(77, 'b') + "\"");
  // The two bytes of "é" would be the 80th and 81st, so the whole character is dropped and 79
  // bytes remain.
  EXPECT_EQ(visible(std::string(79, 'a') + "é"), "\"" + std::string(79, 'a') + "\"");  // not inside a character
}

// The empty name is valid here although checked refuses a record without a model. The string with
// a NUL is built with an explicit length; from a plain literal it would end at "a" and pass. The
// \xff row is not valid UTF-8, and "a+b" shows that ASCII punctuation outside the list is refused.
TEST(Rules, ModelNames) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"family3:8b", true},
      {"org/model-1.5@latest", true},
      {"", true},
      {"[x]_y", true},
      {"模型", true},
      {"-x", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"a\xffz", false},
      {"a+b", false},
  };
  for (const auto& r : rows) EXPECT_EQ(ValidModel(r.name), r.ok) << r.name;
}

// The base record has no ModelsURL, so its list address is derived from BaseURL. That is why
// giving a list on the same host and port changes nothing, while one on another host makes it a
// different server even though BaseURL is the same.
TEST(Rules, SameServer) {
  auto a = service("http://127.0.0.1:4000/api");
  struct Row {
    std::string what;
    std::function<void(Provider&)> edit;
    bool same;
  } rows[] = {
      {"path", [](Provider& p) { p.BaseURL = "http://127.0.0.1:4000/other"; }, true},
      {"model and name", [](Provider& p) { p.Model = "m2"; p.Name = "Other"; }, true},
      {"models path", [](Provider& p) { p.ModelsURL = "http://127.0.0.1:4000/list"; }, true},
      {"scheme case", [](Provider& p) { p.BaseURL = "HTTP://127.0.0.1:4000/api"; }, true},
      {"host", [](Provider& p) { p.BaseURL = "http://localhost:4000/api"; }, false},
      {"port", [](Provider& p) { p.BaseURL = "http://127.0.0.1:4001/api"; }, false},
      {"scheme", [](Provider& p) { p.BaseURL = "https://127.0.0.1:4000/api"; }, false},
      {"kind", [](Provider& p) { p.Kind = "ollama"; }, false},
      {"models host", [](Provider& p) { p.ModelsURL = "http://other:4000/v1/models"; }, false},
      {"a variable", [](Provider& p) { p.Env = {{"ANTHROPIC_MODEL", "x"}}; }, false},
  };
  for (const auto& r : rows) {
    // Each edit is made on a copy, so the record compared against stays unchanged through the
    // table.
    auto b = a;
    r.edit(b);
    EXPECT_EQ(sameServer(a, b), r.same) << r.what;
  }
  // Both copies hold the same two variables in opposite order. Order counts because ClaudeEnv
  // appends them in the order given.
  auto x = a, y = a;
  x.Env = {{"ANTHROPIC_MODEL", "x"}, {"API_TIMEOUT_MS", "1"}};
  y.Env = {{"API_TIMEOUT_MS", "1"}, {"ANTHROPIC_MODEL", "x"}};
  EXPECT_FALSE(sameServer(x, y)) << "the same pairs in another order";
}

// Compares whole lists, so an added, dropped or moved entry fails, not just a wrong value. The
// first call has neither token nor variables and shows the 14 fixed entries.
TEST(Environment, ClaudeEnvOrderAndReplacement) {
  auto p = service();
  auto env = ClaudeEnv("http://127.0.0.1:4000", "m1", p);
  std::vector<std::string> want = {
      "ANTHROPIC_BASE_URL=http://127.0.0.1:4000",
      std::string("ANTHROPIC_AUTH_TOKEN=") + std::string(NoToken),
      "ANTHROPIC_MODEL=m1",
      "ANTHROPIC_DEFAULT_OPUS_MODEL=m1",
      "ANTHROPIC_DEFAULT_SONNET_MODEL=m1",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL=m1",
      "CLAUDE_CODE_SUBAGENT_MODEL=m1",
      "ANTHROPIC_CUSTOM_MODEL_OPTION=m1",
      "CLAUDE_CODE_ATTRIBUTION_HEADER=0",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS=1",
      "MAX_THINKING_TOKENS=0",
      "API_TIMEOUT_MS=1800000",
      "CLAUDE_CODE_MAX_OUTPUT_TOKENS=16000",
  };
  EXPECT_EQ(env, want);

  // A provider pair that repeats a fixed name takes its place at the end.
  p.Token = "tok";
  p.Env = {{"API_TIMEOUT_MS", "60000"}, {"ANTHROPIC_SMALL_FAST_MODEL", "s"}};
  env = ClaudeEnv("http://127.0.0.1:4000", "m1", p);
  // Derives the second expectation from the first, so it states just the differences.
  auto w2 = want;
  w2[1] = "ANTHROPIC_AUTH_TOKEN=tok";
  // Index 12 is the fixed API_TIMEOUT_MS entry. It has to vanish from there and return near the
  // end with the provider's value; a new fixed entry before it would shift this index.
  w2.erase(w2.begin() + 12);
  w2.push_back("API_TIMEOUT_MS=60000");
  w2.push_back("ANTHROPIC_SMALL_FAST_MODEL=s");
  EXPECT_EQ(env, w2);

  // A local server adds its context window.
  auto l = *checked(local());
  env = ClaudeEnv(l.Address(), "family3:8b", l);
  // The last entry because this record has no variables of its own. The 65536 is the default that
  // checked filled in, since local leaves the length at zero.
  EXPECT_EQ(env.back(), "CLAUDE_CODE_MAX_CONTEXT_TOKENS=65536");

  // Anthropic: nothing at all.
  EXPECT_TRUE(ClaudeEnv("", "", Builtin()).empty());
  // For Anthropic the result is no object at all, which differs from an empty one.
  EXPECT_FALSE(SettingsEnv("", "", Builtin()).has_value());
}

// The settings form must both blank the names that could lead elsewhere and carry the same values
// as the list form.
TEST(Environment, SettingsEnvClearsTheSevenNames) {
  auto p = service();
  p.Token = "tok";
  auto m = SettingsEnv("http://127.0.0.1:4000", "m1", p);
  ASSERT_TRUE(m.has_value());
  // Written out here rather than taken from the constant in the code, so a name removed there is
  // noticed.
  for (auto n : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK",
                 "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL"})
    EXPECT_EQ(m->at(n), "") << n;
  // Walks the list form and looks up each entry, so the two forms cannot drift apart.
  for (const auto& e : ClaudeEnv("http://127.0.0.1:4000", "m1", p)) {
    auto eq = e.find('=');
    EXPECT_EQ(m->at(e.substr(0, eq)), e.substr(eq + 1));
  }
  // 7 blanks and 14 entries make 21, which also shows that no name is in both groups, as a shared
  // one would be stored once.
  EXPECT_EQ(m->size(), 7u + 14u);
}

// Rows read from the strongest source to the weakest: asked, role, project. One row asks for
// "anthropic" while role and project name c1; the asked provider wins, and the role's model "r"
// then applies because the provider is Anthropic. With c1 the role's and the project's models are
// passed over for its own "c".
TEST(Choice, ProviderAndModel) {
  std::vector<std::string> asked;
  // Stands in for the store, with three outcomes: the built-in record, one saved provider, and an
  // error for an unknown id.
  Finder find = [&](const std::string& id) -> Result<Provider> {
    asked.push_back(id);
    if (IsDefaultID(id)) return Builtin();
    if (id == "c1") {
      auto p = service();
      p.ID = "c1";
      // Differs from the models in the rows, so the result shows where the model came from.
      p.Model = "c";
      return p;
    }
    return Fail(api::Errorf(api::CodeNotFound, "that provider is gone; choose another"));
  };
  struct Row {
    std::string provider, model, roleProvider, roleModel, projectProvider, projectModel;
    std::string wantID, wantModel, wantError;
  } rows[] = {
      {"", "", "", "", "", "", "anthropic", "", ""},
      {"", "", "", "r", "", "p", "anthropic", "r", ""},
      {"", "", "", "", "", "p", "anthropic", "p", ""},
      {"", "asked", "", "r", "", "p", "anthropic", "asked", ""},
      {"", "", "", "r", "c1", "p", "c1", "c", ""},
      {"", "asked", "", "r", "c1", "p", "c1", "asked", ""},
      {"", "", "c1", "", "anthropic", "", "c1", "c", ""},
      {"anthropic", "", "c1", "r", "c1", "", "anthropic", "r", ""},
      {"gone", "", "", "", "", "", "", "", "not_found: that provider is gone; choose another"},
  };
  for (const auto& r : rows) {
    auto c = Choose(find, r.provider, r.model, r.roleProvider, r.roleModel, r.projectProvider, r.projectModel);
    // The error has to arrive with the finder's code and message unchanged, and there is no choice
    // to look at afterwards.
    if (!r.wantError.empty()) {
      ASSERT_FALSE(c);
      auto* coded = api::AsCoded(c.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->code + ": " + coded->message, r.wantError);
      continue;
    }
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->provider.ID, r.wantID);
    EXPECT_EQ(c->model, r.wantModel);
  }
}

// Compares complete JSON texts, so the order of keys and the omission of empty fields are fixed
// along with the values. A field newly shown to clients makes this test fail, which matters for
// the token.
TEST(Records, ViewsAndPresets) {
  auto p = *checked(local());
  p.ID = "0123456789abcdef";
  p.Token = "secret";
  // Set after checked, so the record holds an address that its kind does not use; the view must
  // show the loopback address instead.
  p.BaseURL = "http://elsewhere";
  auto v = p.View();
  // The token appears as hasToken alone, and its text is nowhere in the output.
  EXPECT_EQ(json::Encode(v),
            R"({"id":"0123456789abcdef","name":"Local","kind":"ollama","baseUrl":"http://127.0.0.1:11435",)"
            R"("model":"family3:8b","hasToken":true,"contextLength":65536,"kvCacheType":"q8_0","parallel":1,)"
            R"("idleTimeout":"10m","port":11435})");
  // False, zero and empty fields are left out, so the built-in view shrinks to three keys.
  EXPECT_EQ(json::Encode(Builtin().View()), R"({"id":"anthropic","name":"Anthropic","kind":"anthropic"})");
  EXPECT_TRUE(Builtin().IsDefault());
  // The capitalised form is the display name, not an id, and must not be taken for one.
  EXPECT_TRUE(IsDefaultID("") && IsDefaultID("anthropic") && !IsDefaultID("Anthropic"));
  // The inner id is written although it is empty, as a preset has not been saved and has none yet.
  EXPECT_EQ(json::Encode(Presets()),
            R"j([{"id":"ollama","name":"Local (Ollama)","provider":{"id":"","name":"Local (Ollama)","kind":"ollama",)j"
            R"j("contextLength":65536,"kvCacheType":"q8_0","parallel":1,"idleTimeout":"10m","port":11435}},)j"
            R"j({"id":"service","name":"Anthropic-compatible service","provider":{"id":"","name":)j"
            R"j("Anthropic-compatible service","kind":"custom"}}])j");

  auto r = Refuse("The model is too large", "Choose a smaller one");
  EXPECT_EQ(r.Text(), "The model is too large. Choose a smaller one");
  // The refusal is wrapped the way a caller adds context; it must still be found, with its parts
  // intact, so that the advice can be shown separately.
  ASSERT_TRUE(AsRefusal(base::Errorf("starting: %w", r)));
  EXPECT_EQ(AsRefusal(base::Errorf("starting: %w", r))->Fix, "Choose a smaller one");
}

}  // namespace
}  // namespace qm::provider
