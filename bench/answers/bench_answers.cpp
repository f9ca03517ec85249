// Answers by digest and patch, on a 500 KiB object answer (a file listing) of
// which one element changes between two requests.
//
// Bytes: what a client receives over a real connection (in-memory transport) when
// it names its copy, against the whole answer.
// CPU: Conn::respond building the answer by digest and patch (digest, both
// memories, the patch, the canonical check), against a plain encode of the same
// answer record, measured in the same run on this thread's CPU clock. respond
// runs on a connection that has ended, so it does all of its work but queues
// nothing.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/api/pipe.hpp"
#include "host/api/server.hpp"
#include "host/api/transport.hpp"
#include "lib/json/record.hpp"
#include "proto/digest.hpp"
#include "proto/frame.hpp"

namespace {

using namespace qm;

struct Entry {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  int64_t Mtime = 0;
  bool Dir = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Entry::Name), json::Field("path", &Entry::Path),
                      json::Field("size", &Entry::Size), json::Field("mtime", &Entry::Mtime),
                      json::Field("dir", &Entry::Dir, json::OmitEmpty)};
  }
};

struct Listing {
  std::string Root;
  std::vector<Entry> Entries;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("root", &Listing::Root), json::Field("entries", &Listing::Entries),
                      json::Field("count", &Listing::Count)};
  }
};

Listing makeListing(size_t atLeast) {
  Listing l;
  l.Root = "/home/someone/projects/quill";
  unsigned x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  size_t bytes = 0;
  for (int i = 0; bytes < atLeast; ++i) {
    Entry e;
    e.Name = "file" + std::to_string(i) + (i % 3 ? ".cpp" : ".hpp");
    e.Path = "src/part" + std::to_string(next() % 40) + "/" + e.Name;
    e.Size = int64_t(next() % 100000);
    e.Mtime = 1700000000 + i * 13;
    e.Dir = i % 17 == 0;
    bytes += json::Encode(e).size() + 1;
    l.Entries.push_back(std::move(e));
  }
  l.Count = int64_t(l.Entries.size());
  return l;
}

double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

class Ended : public api::Transport {
 public:
  api::asio::awaitable<Result<std::string>> Read(Ctx) override { co_return Fail(base::New("ended")); }
  api::asio::awaitable<Status> Write(Ctx, std::string_view) override { co_return Status{}; }
  void Close() override {}
};

}  // namespace

int main() {
  Listing old = makeListing(500 * 1024);
  Listing nu = old;
  nu.Entries[nu.Entries.size() / 2].Size += 1;  // one element changes
  const std::string rOld = json::Encode(old), rNew = json::Encode(nu);
  std::printf("answer: %zu bytes, %zu entries\n", rNew.size(), nu.Entries.size());

  // ---- bytes on the wire ----
  auto srv = api::Server::New({});
  std::mutex mu;
  std::string current = rOld;
  srv->Handle("files.tree", [&](const Ctx&, api::Conn&, std::string_view) -> Result<std::string> {
    std::lock_guard l(mu);
    return current;
  });
  size_t whole = 0, patched = 0;
  std::string digest;
  {
    api::Harness h(*srv);
    h.Hello();
    auto first = h.Call("files.tree", "{}");
    if (!first) return std::fprintf(stderr, "bench_answers: no answer\n"), 1;
    auto m = proto::ScanObject(*first);
    for (const auto& e : *m)
      if (e.Key == "digest") digest = *proto::ScanString(e.Value);
    {
      std::lock_guard l(mu);
      current = rNew;
    }
    h.Send(7, "files.tree", "{}", digest);
    auto p = h.Response(7);
    h.Send(8, "files.tree", "{}");
    auto w = h.Response(8);
    if (!p || !w || p->find("\"patch\"") == std::string::npos)
      return std::fprintf(stderr, "bench_answers: no patch came\n"), 1;
    patched = p->size() + proto::HeaderSize;
    whole = w->size() + proto::HeaderSize;
  }
  std::printf("wire: whole answer %zu bytes, patch %zu bytes; whole/patch = %.0f\n", whole, patched,
              double(whole) / double(patched));

  // ---- CPU ----
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  cancel();
  auto c = api::Conn::Make(*srv, std::make_shared<Ended>(), "owner", ctx);
  auto call = std::make_shared<api::Call>();
  const std::string key = std::string("files.tree") + '\0' + "{}";
  const std::string dOld = proto::Digest(rOld);
  c->respond(1, rOld, {}, call, {}, key);  // both memories now hold the old answer

  const int rounds = 100;
  size_t sink = 0;
  auto time = [&](auto&& fn) {
    fn();  // warm
    double t0 = cpuMs();
    for (int i = 0; i < rounds; ++i) fn();
    return (cpuMs() - t0) / rounds;
  };
  double encode = time([&] { sink += json::Encode(nu).size(); });
  double byPatch = time([&] { c->respond(2, rNew, {}, call, dOld, key); });
  double byDigest = time([&] { c->respond(3, rNew, {}, call, {}, key); });
  double plain = time([&] { c->respond(4, rNew, {}, nullptr, {}, {}); });
  std::printf("plain encode of the answer record: %.3f ms\n", encode);
  std::printf("respond, digest and patch:         %.3f ms  (%.2f x the encode)\n", byPatch, byPatch / encode);
  std::printf("respond, digest, whole answer:     %.3f ms  (%.2f x the encode)\n", byDigest, byDigest / encode);
  std::printf("respond, no digest:                %.3f ms  (%.2f x the encode)\n", plain, plain / encode);
  return sink == 0;
}
