// A debug adapter's answer of almost 4 MiB (a variables listing) read as one
// framed message (header, length check, bracket count, the envelope decoded,
// "body" kept as text) against a bare parse of the same body bytes with the
// project's JSON library. Rounds alternate; the ratio is of the medians.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../common/bench.hpp"
#include "host/debug/dap.hpp"
#include "lib/base/fd.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace {

using namespace qm;

// A "variables" answer: one object of four members a variable.
std::string makeBody(size_t target) {
  json::Writer w;
  w.BeginObject();
  w.Key("seq"), w.Int(912);
  w.Key("type"), w.String("response");
  w.Key("request_seq"), w.Int(40);
  w.Key("success"), w.Bool(true);
  w.Key("command"), w.String("variables");
  w.Key("body");
  w.BeginObject();
  w.Key("variables");
  w.BeginArray();
  for (int i = 0; w.str().size() < target; ++i) {
    w.BeginObject();
    w.Key("name"), w.String("[" + std::to_string(i) + "]");
    w.Key("value"), w.String("main.Point {X: " + std::to_string(i) + ", Y: -4, Label: \"a \\\"quoted\\\" [label]\"}");
    w.Key("type"), w.String("main.Point");
    w.Key("variablesReference"), w.Int(1000 + i);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

int main() {
  const std::string body = makeBody(size_t(debug::MaxBodyBytes) - 200);
  bench::must(int64_t(body.size()) <= debug::MaxBodyBytes, "the size");
  bench::must(!jsonbound::TooManyValues(body, debug::MaxBodyValues), "the bracket count");
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  base::Fd fd(::memfd_create("frame", MFD_CLOEXEC));
  bench::must(bool(fd), "memfd");
  for (std::string_view rest = frame; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    bench::must(n > 0, "write");
    rest.remove_prefix(size_t(n));
  }

  auto framed = [&] {
    bench::must(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");
    debug::Reader r(fd.get());
    debug::Message m;
    bench::must(bool(debug::ReadMessage(r, m)), "the read");
    bench::must(m.Body.text.size() > body.size() / 2, "the body");
  };
  auto bare = [&] {
    auto v = json::Parse(body);
    bench::must(v && v->size() == 6, "the parse");
  };
  framed();
  bare();
  std::vector<double> a, b;
  for (int i = 0; i < 15; ++i) {
    a.push_back(bench::median(1, framed));
    b.push_back(bench::median(1, bare));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  double la = a[a.size() / 2], lb = b[b.size() / 2];
  std::printf("a DAP message of %.2f MiB\n", double(body.size()) / (1 << 20));
  std::printf("  read, framed, counted and decoded: %.1f ms\n", la * 1e3);
  std::printf("  a bare parse of the same body:     %.1f ms\n", lb * 1e3);
  std::printf("  ratio %.2fx (goal <= 1.30x)\n", la / lb);
}
