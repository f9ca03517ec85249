// The server settings, their environment, the wording of failures, the model-name
// rule, the GPU log, and the HTTP client against a scripted loopback service.
#include <gtest/gtest.h>

#include "host/ollama/detail.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/testkit/httpscript.hpp"

namespace qm::ollama {
namespace {

using namespace std::chrono_literals;

// Checks the idle time from the record's text to the variable the server gets. It takes the last
// setting, so it depends on OLLAMA_KEEP_ALIVE closing the list.
TEST(Spec, IdleTimeAndKeepAlive) {
  struct Case {
    std::string idle;
    std::string keepAlive;
  };
  // "" and "soon" reach Complete as 0 and "-5m" as a negative time, so all three end at the
  // default of ten minutes. The others show the Go form, in which "2h" is written out as "2h0m0s".
  for (const auto& c : std::vector<Case>{{"", "10m0s"}, {"soon", "10m0s"}, {"90s", "1m30s"}, {"2h", "2h0m0s"},
                                         {"1h30m", "1h30m0s"}, {"-5m", "10m0s"}}) {
    SCOPED_TRACE(c.idle);
    provider::Provider p;
    p.ID = "x";
    p.Model = "m";
    p.IdleTimeout = c.idle;
    auto s = Complete(SpecOf(p));
    EXPECT_EQ(ServerSettings(s).back(), (std::pair<std::string, std::string>{"OLLAMA_KEEP_ALIVE", c.keepAlive}));
  }
}

// Covers the limits of Validate, the default for a negative port, and what Same leaves out.
TEST(Spec, ValidateAndSameness) {
  struct Case {
    std::string id, model;
    int64_t port;
    std::string err;
  };
  // The first row lacks both id and model and expects the complaint about the id, which fixes the
  // order of the checks. A model of one space counts as none. 65535 and 65536 lie on either side
  // of the port limit, and -4 passes because it means unset.
  for (const auto& c : std::vector<Case>{{"", "", 0, "the Ollama provider has no id"},
                                         {"p", " ", 0, "the Ollama provider p names no model"},
                                         {"p", "m", 65535, ""},
                                         {"p", "m", -4, ""},
                                         {"p", "m", 65536, "port 65536 is not a port"}}) {
    auto st = Validate(Spec{.ID = c.id, .Model = c.model, .Port = c.port});
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
  }
  EXPECT_EQ(Complete(Spec{.Port = -4}).Port, 11435);
  // The ids differ and the specs are still the same: Same compares how a server runs, not whose it
  // is.
  EXPECT_TRUE((Spec{.ID = "a", .Model = "m"}.Same(Spec{.ID = "b", .Model = "m"})));
  // Here the tag counts, unlike in SameModel, which takes these two names as equal.
  EXPECT_FALSE(Spec{.Model = "qwen3"}.Same(Spec{.Model = "qwen3:latest"}));
}

TEST(Spec, EnvironmentKeepsTheHostsButTheSettings) {
  // OLLAMA_HOST and OLLAMA_KEEP_ALIVE are replaced, while OLLAMA_MODELS is not among the seven
  // settings and passes through. "X" has no '=' and must survive too.
  auto env = ServerEnv({"PATH=/bin", "OLLAMA_HOST=0.0.0.0:9", "OLLAMA_MODELS=/m", "OLLAMA_KEEP_ALIVE=1h", "X"},
                       Complete(Spec{.ID = "p", .Model = "m", .Port = 12000}));
  // The comparison covers order as well: the host's entries first, in their old order, then the
  // settings.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "OLLAMA_MODELS=/m", "X", "OLLAMA_HOST=127.0.0.1:12000",
                                           "OLLAMA_CONTEXT_LENGTH=65536", "OLLAMA_FLASH_ATTENTION=1",
                                           "OLLAMA_KV_CACHE_TYPE=q8_0", "OLLAMA_NUM_PARALLEL=1",
                                           "OLLAMA_MAX_LOADED_MODELS=1", "OLLAMA_KEEP_ALIVE=10m0s"}));
}

// Runs each error through both CodeOf and Explain, since a kind may have a code, a fix, both or
// neither.
TEST(Spec, CodesAndExplanations) {
  struct Case {
    Error err;
    std::string code, text;
  };
  // The first row starts with a two-byte letter and keeps its full stop, because no fix follows.
  // The disk row ends in a full stop already and must not get a second. The last row wraps its
  // kind behind "restart: ", so the kind has to be found inside the chain and the capital goes to
  // the outer text.
  std::vector<Case> cases = {
      {base::New("élan went wrong."), "", "Élan went wrong."},
      {base::Errorf("%w: qwen3", ErrModelMissing()), "model_missing", "The model is not downloaded: qwen3"},
      {base::Errorf("%w: 3.2 GB free, at least 6.0 GB needed", ErrLowMemory()), "low_memory",
       "Not enough free memory to load a model: 3.2 GB free, at least 6.0 GB needed. Close programs that use a lot "
       "of memory, then try again."},
      {base::Errorf("%w: x is about 9.0 GB, so it would download and then not load", ErrTooBig()), "no_gpu_fit",
       "This model is too big for this machine: x is about 9.0 GB, so it would download and then not load. Choose "
       "a smaller model for this provider in Settings > Providers."},
      {base::Errorf("%w: more.", ErrNoDiskSpace()), "",
       "There is not enough disk space for the model: more. Free some space on that disk, then download it again."},
      {base::Errorf("%w: qwen3", ErrDownloading()), "", "The model is being downloaded: qwen3"},
      {base::Errorf("restart: %w", ErrNotInstalled()), "not_installed",
       "Restart: Ollama is not installed. Install it from ollama.com. Quillmere looks for it again at the next Test "
       "or session, with no restart."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(CodeOf(c.err), c.code);
    EXPECT_EQ(Explain(c.err), c.text);
  }
}

// WithTag gives the full form of a model name, and SameModel treats two names as equal when they
// differ only in case or in a left-out "latest".
TEST(ModelNames, TagsAndSameness) {
  struct Case {
    std::string in, out;
  };
  // Outer spaces go, letters become small, and ":latest" is added when the last path part has no
  // tag. In "a:b/c" the colon stands before the slash, so it is not a tag and the result is
  // "a:b/c:latest".
  for (const auto& c : std::vector<Case>{{" Llama3 ", "llama3:latest"}, {"qwen3:8b", "qwen3:8b"},
                                         {"library/qwen3", "library/qwen3:latest"}, {"a:b/c", "a:b/c:latest"}})
    EXPECT_EQ(WithTag(c.in), c.out);
  EXPECT_TRUE(SameModel("Qwen3", "qwen3:latest"));
  EXPECT_FALSE(SameModel("qwen3:8b", "qwen3"));
}

// Memory returns a size and whether it is known, so a machine with only a CPU (0, true) differs
// from a log that has told nothing yet (0, false).
TEST(GPULog, WhatTheDeviceLinesTell) {
  // Builds one device line as the server logs it; an empty total leaves that field out.
  auto dev = [](std::string lib, std::string total) {
    std::string l = "time=x level=INFO msg=\"inference compute\" id=0 library=" + lib;
    if (!total.empty()) l += " total=\"" + total + "\"";
    return l + "\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    uint64_t bytes;
    bool known;
  };
  // Sizes of several devices add up: 8 GiB and 512 MiB give 9126805504 bytes. CPU lines add
  // nothing, but they do make the answer known. A device without a total leaves it unknown.
  std::vector<Case> cases = {
      {"nothing", {"starting\n"}, 0, false},
      {"metal", {dev("metal", "21.3 GiB")}, uint64_t(21.3 * double(1ull << 30)), true},
      {"two devices", {dev("cuda", "8 GiB"), dev("cuda", "512 MiB")}, (8ull << 30) + (512ull << 20), true},
      {"cpu only", {dev("cpu", "64 GiB")}, 0, true},
      {"quoted cpu", {dev("\"cpu\"", "64 GiB")}, 0, true},
      {"no total", {dev("metal", "")}, 0, false},
      {"split writes", {"time=x msg=\"inference co", "mpute\" library=metal total=\"1 KiB\"\n"}, 1024, true},
      {"an over-long line is dropped",
       {"msg=\"inference compute\" library=metal total=\"1 GiB\"" + std::string(70000, 'x'), "\n"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::GPULog g;
    // Output arrives in arbitrary pieces, so a line split between two writes must be joined before
    // it is read.
    for (const auto& w : c.writes) g.Write(w);
    EXPECT_EQ(g.Memory(), (std::pair<uint64_t, bool>{c.bytes, c.known}));
  }
  detail::GPULog g;
  // Sixteen devices of 1 GiB fill the log's list; if the next one were kept, the sum would be 116
  // GiB.
  for (int i = 0; i < 16; ++i) g.Write(dev("cuda", "1 GiB"));
  g.Write(dev("cuda", "100 GiB"));  // a seventeenth is not kept
  EXPECT_EQ(g.Memory().first, 16ull << 30);
}

// A folder that does not exist yet is answered with its closest existing parent, here the
// temporary folder three levels up. The root is its own answer, which ends the walk.
TEST(Existing, TheNearestFolderThatIs) {
  testkit::TempDir d;
  EXPECT_EQ(detail::Existing(d / "a/b/c"), d.path);
  EXPECT_EQ(detail::Existing(d.path), d.path);
  EXPECT_EQ(detail::Existing("/"), "/");
}

// ---- the HTTP client ----

std::string chunked(std::vector<std::string> pieces, bool end = true) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is preceded by its length in hexadecimal, so a piece of 16 bytes starts with "10".
  for (auto& p : pieces) out += base::Format("%x\r\n", {base::Arg(p.size())}) + p + "\r\n";
  // Leaving out the closing zero chunk makes a reply that breaks off in the middle.
  if (end) out += "0\r\n\r\n";
  return out;
}

TEST(Client, RefusalsAndLists) {
  // One path for each kind of reply: a good list with text after it, a refusal without a body, a
  // refusal with an error message, and JSON that breaks off.
  testkit::ScriptedServer srv([](const testkit::SeenRequest& r) {
    if (r.target == "/api/tags")
      return testkit::Answer("200 OK", R"({"models":[{"name":"x","model":"Qwen3:latest"}]} trailing)");
    if (r.target == "/api/ps") return testkit::Answer("500 Internal Server Error", "");
    if (r.target == "/api/version") return testkit::Answer("400 Bad Request", R"({"error":"nope"})");
    return testkit::Answer("200 OK", "[1,");
  });
  API api(srv.URL(), nullptr);
  // The entry's name is "x", so the match can only come from its "model" field, with case and the
  // "latest" tag ignored.
  auto has = api.Has(Ctx::Background(), "qwen3");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  LoadedList l;
  auto st = api.Call(Ctx::Background(), "GET", "/api/ps", nullptr, &l);
  ASSERT_FALSE(st);
  // With an empty body the message falls back to the status line; the probe below shows the
  // server's own error text taking its place.
  EXPECT_EQ(st.error().Text(), "Ollama refused /api/ps: 500 Internal Server Error");
  // The number stays available in the error chain, so callers need not read it out of the text.
  EXPECT_EQ(base::As<APIError>(st.error())->status, 500);
  EXPECT_EQ(Probe(Ctx::Background(), srv.URL(), nullptr).error().Text(), "Ollama refused /api/version: nope");
  auto bad = api.Call(Ctx::Background(), "GET", "/other", nullptr, &l);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("Ollama's reply to /other is not what was expected: ")) << bad.error().Text();
}

// A download succeeds only when "success" is the last line of the stream. Each row gives the
// reply, the expected error and how many progress calls came first.
TEST(Client, PullStreams) {
  struct Case {
    std::string name;
    std::string answer;
    std::string err;  // empty: success; a prefix otherwise
    size_t calls;
  };
  std::string ok = R"({"status":"success"})";
  // Chunk borders are not line borders: a line may be split across chunks, and the last may lack
  // its newline. Error lines and unreadable lines are not passed on as progress, so the "disk on
  // fire" row counts 1. The over-long line arrives with its newline in the same chunk, so the
  // limit must also hold for a line that is already complete.
  std::vector<Case> cases = {
      {"success", chunked({R"({"status":"pulling","total":10,"completed":5})" "\r\n", ok}), "", 2},
      {"success in one piece split oddly", chunked({R"({"status":"pull)", "ing\"}\n" + ok + "\n"}), "", 2},
      {"something after success", chunked({ok + "\n", R"({"status":"verifying"})" "\n"}),
       "Ollama stopped before the download of qwen3 finished", 2},
      {"an error line", chunked({R"({"status":"pulling"})" "\n", R"({"error":"disk on fire"})" "\n", ok}),
       "Ollama could not download qwen3: disk on fire", 1},
      {"an empty line", chunked({"\n", ok}), "Ollama sent a progress line that is not JSON: ", 0},
      {"a line over 1 MiB with its end", chunked({std::string(MaxAnswerBytes + 10, 'x') + "\n", ok}),
       "the download of qwen3 stopped: a progress line is longer than 1 MiB", 0},
      {"cut off", chunked({R"({"status":"pulling"})" "\n", "{\"sta"}, false), "the download of qwen3 stopped: ", 1},
      {"refused", testkit::Answer("404 Not Found", R"({"error":"pull model manifest: file does not exist"})"),
       "Ollama refused /api/pull: pull model manifest: file does not exist", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row answers any request with that row's reply.
    testkit::ScriptedServer srv([&](const testkit::SeenRequest&) { return c.answer; });
    size_t calls = 0;
    auto st = API(srv.URL(), nullptr).Pull(Ctx::Background(), "qwen3", [&](const std::string&, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, c.calls);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, because some messages end in the parser's or the connection's
      // own words.
      EXPECT_TRUE(st.error().Text().starts_with(c.err)) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace qm::ollama
