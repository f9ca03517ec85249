// A hover over "/ws" (the client's frame, the RPC server, the document's
// lookup, the request wrapper with its look at the watched files, the link to
// the server and back) against a bare stdio round trip of the same request to
// the same scripted server, which answers at once. The hover's handler here is
// a plain pass-through of the server's answer. Rounds alternate; the figures
// are the medians of the rounds' p50 and p99.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../common/bench.hpp"
#include "../common/host.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/lsp/manager.hpp"
#include "lib/base/fd.hpp"
#include "lib/json/lead.hpp"
#include "lib/proctree/proctree.hpp"

namespace {

using namespace qm;

// Both sides start this same script with the argument "hover", so the server's own time weighs on
// both figures alike.
const std::string Script = std::string(QM_SOURCE_DIR) + "/src/host/lsp/testdata/fake_server.py";
constexpr int Calls = 200, Rounds = 9;

// Takes a copy, since it sorts. With 200 timings it returns the sorted values at index 100 and
// 198, so p99 leaves out only the slowest call. The list must not be empty.
std::pair<double, double> p50p99(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

// The scripted server on two pipes, spoken to directly.
struct Bare {
  proctree::Tree tree;
  // The reader is built on the descriptor of "out" and declared after it, so it is destroyed
  // first.
  base::Fd in, out;
  std::unique_ptr<lsp::Reader> r;
  int64_t id = 0;
  explicit Bare(const std::string& dir) {
    int a[2], b[2];
    // The first pipe carries requests, the second answers. O_CLOEXEC keeps our ends out of the
    // child: if it inherited the write end of its own stdin, closing "in" would never show it the
    // end of input.
    bench::must(::pipe2(a, O_CLOEXEC) == 0 && ::pipe2(b, O_CLOEXEC) == 0, "pipes");
    // The child's ends belong to locals, so they last until the constructor returns, past the
    // start that hands them on.
    base::Fd childIn(a[0]), childOut(b[1]);
    in = base::Fd(a[1]);
    out = base::Fd(b[0]);
    auto c = proctree::Cmd("/usr/bin/python3", {Script, "hover"});
    c.dir = dir;
    c.stdinFd = childIn.get();
    c.stdoutFd = childOut.get();
    auto t = proctree::Start(c);
    bench::must(bool(t), "the bare server");
    tree = std::move(*t);
    r = std::make_unique<lsp::Reader>(out.get());
  }
  ~Bare() {
    // Closed before the wait: a server still reading its stdin would otherwise keep the wait from
    // ending.
    in.Close();
    (void)tree.Wait();
  }
  // Sends one request and takes the next message as its answer without comparing ids, so calls
  // must not overlap. The uri goes into the JSON unescaped and must hold nothing that needs
  // escaping.
  void hover(const std::string& uri) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                       R"(,"method":"textDocument/hover","params":{"textDocument":{"uri":")" + uri +
                       R"("},"position":{"line":2,"character":6}}})";
    std::string f = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The whole frame must go out in one write; a short count ends the run.
    bench::must(::write(in.get(), f.data(), f.size()) == ssize_t(f.size()), "the write");
    auto m = lsp::ReadMessage(*r);
    bench::must(bool(m), "the answer");
    auto v = json::Parse(*m);
    bench::must(v && v->contains("result"), "the result");
  }
};

}  // namespace

int main() {
  bench::TempFolder home("quillmere-bench-lsphover");
  std::string co = home.path + "/shop";
  std::filesystem::create_directories(co);
  bench::shell("git init -q && printf 'module example.com/shop\\n\\ngo 1.19\\n' > go.mod && "
               "printf 'package main\\n\\nfunc main() {}\\n' > main.go",
               co, std::chrono::seconds(30), 4096);

  lsp::Options o;
  // The project id is the folder's name under the temporary home: "shop" gives the checkout made
  // above.
  o.Resolve = [&](const proto::CheckoutParams& at) -> Result<std::string> { return home.path + "/" + at.ProjectID; };
  o.Program = [](std::string_view, const std::string&) -> std::optional<lsp::Program> {
    return lsp::Program{"/usr/bin/python3", {Script, "hover"}};
  };
  lsp::Manager m(std::move(o));

  api::BlockingPool pool;
  api::Options ao;
  ao.Pool = &pool;
  auto rpc = api::Server::New(std::move(ao));
  rpc->HandleOrdered("lsp.sync", api::Func([&m](const Ctx&, api::Conn& c, const proto::LSPSyncParams& p) {
                       return m.Sync(lsp::Owner{&c, c.Context()}, p);
                     }));
  rpc->Handle("lsp.hover",
              api::Func([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) -> Result<proto::LSPHover> {
                // A failed lookup is an error, but a document without a slot gets an empty hover,
                // as does an answer whose members can't be read.
                auto found = m.Document(p);
                if (!found) return Fail(found.error());
                proto::LSPHover out;
                if (!found->slot) return out;
                std::string raw;
                auto params = lsp::Manager::At(found->slot, found->key, "position",
                                               {{"line", p.Line}, {"character", p.Character}});
                auto st = m.Ask(ctx, found->slot, [&](const Ctx& c, lsp::RPC& link) {
                  return link.Call(c, "textDocument/hover", params.dump(), &raw);
                });
                if (!st) return Fail(st.error());
                auto members = json::Members(raw);
                if (!members) return out;
                for (const auto& f : *members)
                  if (f.key == "contents") out.Text = lsp::HoverText(f.raw);
                return out;
              }));

  auto [base, cancel] = base::WithCancel(Ctx::Background());
  httpd::Mux mux;
  mux.Handle("/ws", httpd::ServeHTTP(*rpc));
  httpd::Options ho;
  ho.base = base;
  httpd::Server http(ho, mux.AsHandler());
  auto l = httpd::Listen("127.0.0.1:0");
  bench::must(bool(l), "listen");
  // Read before the listener is moved into the serving thread; port 0 leaves the choice of port to
  // the system.
  std::string addr = l->Addr();
  std::thread serving([&http, l = std::move(*l)]() mutable { (void)http.Serve(std::move(l)); });

  {
    // The client and the bare server live in this block, so both are gone before the shutdown
    // below.
    bench::host::Client client(addr, rpc->Token());
    nlohmann::json synced = nlohmann::json::parse(client.Call(
        "lsp.sync", R"({"projectId":"shop","path":"main.go","text":"package main\n\nfunc main() {}\n"})"));
    bench::must(synced.contains("result"), "lsp.sync");
    const std::string hover = R"({"projectId":"shop","path":"main.go","line":2,"character":6})";
    // Comparing the exact text keeps an empty hover, which also carries a "result", from being
    // timed as a good one.
    auto viaWS = [&] {
      auto a = nlohmann::json::parse(client.Call("lsp.hover", hover));
      bench::must(a.contains("result") && a["result"]["text"] == "```go\nfunc main()\n```", "lsp.hover");
    };
    // The first hover waits for the server to start.
    for (int i = 0; i < 20; ++i) viaWS();

    Bare bare(co);
    std::string uri = lsp::ToURI(co + "/main.go");
    // These untimed calls also take in the bare server's start.
    for (int i = 0; i < 20; ++i) bare.hover(uri);

    std::vector<double> ws50, ws99, b50, b99;
    for (int round = 0; round < Rounds; ++round) {
      std::vector<double> a, b;
      // Each call is timed by itself, in seconds, because the percentiles need single timings; a
      // round is 200 calls of one side, then 200 of the other.
      for (int i = 0; i < Calls; ++i) a.push_back(bench::median(1, viaWS));
      for (int i = 0; i < Calls; ++i) b.push_back(bench::median(1, [&] { bare.hover(uri); }));
      auto [a50, a99] = p50p99(a);
      auto [c50, c99] = p50p99(b);
      ws50.push_back(a50), ws99.push_back(a99), b50.push_back(c50), b99.push_back(c99);
    }
    // Of 9 rounds this is the fifth in order, so a few disturbed rounds don't move the figure.
    auto mid = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double w50 = mid(ws50), w99 = mid(ws99), d50 = mid(b50), d99 = mid(b99);
    std::printf("lsp.hover over /ws against a bare stdio round trip, %d rounds of %d calls\n", Rounds, Calls);
    // The fixed 1 ms lets a ratio above 2x still pass: 0.5 ms bare allows 2 * 0.5 + 1 = 2 ms, so
    // 1.8 ms is "met" at 3.60x. A missed goal is only printed and doesn't change the exit status.
    std::printf("  p50: %.3f ms against %.3f ms, ratio %.2fx; goal <= 2x + 1 ms (%.3f ms): %s\n", w50 * 1e3, d50 * 1e3,
                w50 / d50, (2 * d50 + 1e-3) * 1e3, w50 <= 2 * d50 + 1e-3 ? "met" : "missed");
    std::printf("  p99: %.3f ms against %.3f ms, ratio %.2fx; goal <= 2x + 1 ms (%.3f ms): %s\n", w99 * 1e3, d99 * 1e3,
                w99 / d99, (2 * d99 + 1e-3) * 1e3, w99 <= 2 * d99 + 1e-3 ? "met" : "missed");
  }
  // The server is closed before the join, as the thread stays in Serve until then. The manager is
  // closed last because the handlers hold a reference to it.
  cancel();
  http.Close();
  serving.join();
  m.Close();
}
