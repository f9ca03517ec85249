// A language server's 12 MiB answer of 300,000 values through the link (read
// from a socket, framed, its envelope read, its caps checked, its result
// parsed for the caller) against a bare parse of the same result text with the
// project's JSON library. Rounds alternate; the ratio is of the medians.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "../common/bench.hpp"
#include "host/lsp/rpc.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace {

using namespace qm;

// Document symbols as a server answers them: seven values a symbol.
std::string makeResult(size_t symbols) {
  json::Writer w;
  w.BeginArray();
  auto pos = [&](int line, int ch) {
    w.BeginObject();
    w.Key("line"), w.Int(line);
    w.Key("character"), w.Int(ch);
    w.EndObject();
  };
  auto range = [&](const char* key, int line) {
    w.Key(key);
    w.BeginObject();
    w.Key("start"), pos(line, 4);
    w.Key("end"), pos(line + 12, 1);
    w.EndObject();
  };
  for (size_t i = 0; i < symbols; ++i) {
    w.BeginObject();
    w.Key("name"), w.String("handleRequest" + std::to_string(i) + " \"q\" [not a value]");
    w.Key("detail"), w.String("func(ctx context.Context, req *Request) (*Resp, error)");
    w.Key("kind"), w.Int(12);
    range("range", int(i) * 14);
    range("selectionRange", int(i) * 14);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

int main() {
  const std::string result = makeResult(41000);
  std::string body = R"({"jsonrpc":"2.0","id":ID,"result":)" + result + "}";
  const int64_t values = 1 + 41000 * 7;
  bench::must(!jsonbound::TooManyValues(result, 300000) && jsonbound::TooManyValues(result, values - 1), "the value count");
  bench::must(int64_t(result.size()) <= lsp::LimitOf("textDocument/hover").bytes, "the size");

  int in[2], out[2];
  bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0, "socketpair");
  bench::must(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0, "socketpair");
  base::Fd serverIn(in[1]), serverOut(out[1]), hostOut(out[0]);
  lsp::RPC link(base::Fd(in[0]), {}, {});
  std::thread reader([&] { link.Run(hostOut.get()); });
  // The server: answers each request with the big result, under its id.
  std::thread server([&] {
    lsp::Reader r(serverIn.get());
    for (;;) {
      auto req = lsp::ReadMessage(r);
      if (!req) return;
      auto v = json::Parse(*req);
      if (!v || !v->contains("id")) continue;
      std::string b = body;
      b.replace(b.find("ID"), 2, std::to_string((*v)["id"].get<int64_t>()));
      std::string f = "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
      for (std::string_view rest = f; !rest.empty();) {
        ssize_t n = ::write(serverOut.get(), rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(size_t(n));
      }
    }
  });

  auto viaLink = [&] {
    std::string raw;
    bench::must(bool(link.Call(Ctx::Background(), "textDocument/hover", "{}", &raw)), "the call");
    auto v = json::Parse(raw);
    bench::must(v && v->size() == 41000, "the answer");
  };
  auto bare = [&] {
    auto v = json::Parse(result);
    bench::must(v && v->size() == 41000, "the parse");
  };
  viaLink();
  bare();
  std::vector<double> a, b;
  for (int i = 0; i < 9; ++i) {
    a.push_back(bench::median(1, viaLink));
    b.push_back(bench::median(1, bare));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  double la = a[a.size() / 2], lb = b[b.size() / 2];
  std::printf("an answer of %.1f MiB and %lld values\n", double(result.size()) / (1 << 20), (long long)values);
  std::printf("  through the link and the value count, then parsed: %.1f ms\n", la * 1e3);
  std::printf("  a bare parse of the same text:                    %.1f ms\n", lb * 1e3);
  std::printf("  ratio %.2fx (goal <= 1.30x)\n", la / lb);

  link.Close();
  serverOut.Close();
  reader.join();
  serverIn.Close();
  server.join();
}
