// Reading a file of a checkout over "/ws", against a baseline of the same run:
//
//   read   "files.read" of a 4 MiB file: the answer, then the bytes on a stream
//          paced by window frames (the host reads the file and hashes it each
//          time), against `cat` of the same file into a pipe this program drains.
//   same   "files.read" naming the version the client holds: one read and hash
//          of the file, no transfer; against the full read above.
//
// The read ratio is the host's bytes per second over cat's (below 1: slower);
// the same ratio is the time of a "same" answer over a full read.
#include <boost/asio/connect.hpp>
#include <cstdio>

#include "../common/host.hpp"

namespace {

using namespace qm::bench::host;

void Bench() {
  Home home;
  const std::string co = home.root + "/checkout", file = co + "/big.txt";
  fs::create_directories(co);
  {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); ++i) text += "line " + std::to_string(i) + " of a file someone edits\n";
    text.resize(4u << 20);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) throw std::runtime_error("cannot write");
    std::fclose(f);
  }
  Env env(home.root);
  DevNull null;
  Host host(home, env);
  Client c(host.addr, host.token);
  std::string opened = c.Call("projects.open", "{\"path\":\"" + co + "\"}");
  std::string project = Text(opened, "id");
  if (project.empty()) throw std::runtime_error("projects.open answered " + opened);
  const std::string params = "{\"projectId\":\"" + project + "\",\"path\":\"big.txt\"}";

  std::string why;
  auto first = Pull(c, "files.read", params, &why);
  if (!first) throw std::runtime_error("files.read answered " + why);
  Drain({"/bin/cat", file}, env, null.fd);
  std::vector<double> hs, cs, fulls, sames;
  for (int r = 0; r < 9; ++r) {
    auto a = Drain({"/bin/cat", file}, env, null.fd);
    auto b = Pull(c, "files.read", params, &why);
    if (!b || b->bytes != a.bytes) throw std::runtime_error("a read came short: " + why);
    cs.push_back(double(a.bytes) / a.micros);
    hs.push_back(double(b->bytes) / b->micros);
    fulls.push_back(b->micros);
  }
  std::string answer = c.Call("files.read", params.substr(0, params.size() - 1) + ",\"have\":\"x\"}");
  std::string version = Text(answer, "version");
  // That answer opened a stream: read it off before timing the "same" answers.
  for (;;) {
    auto f = c.Next();
    if (f.Type == proto::TypeData) c.SendFrame(proto::Window(f.Stream, uint32_t(f.Payload.size())));
    if (f.Type == proto::TypeEnd || f.Type == proto::TypeReset) break;
  }
  const std::string have = params.substr(0, params.size() - 1) + ",\"have\":\"" + version + "\"}";
  for (int r = 0; r < 30; ++r) {
    auto t0 = Clock::now();
    std::string a = c.Call("files.read", have);
    sames.push_back(Micros(Clock::now() - t0));
    if (a.find("\"same\":true") == std::string::npos) throw std::runtime_error("no same answer: " + a);
  }
  double h = Quantile(hs, 0.5), k = Quantile(cs, 0.5);
  std::printf("\"files.read\" of a 4 MiB file over /ws, against `cat` of it into a pipe (%zu rounds)\n", hs.size());
  std::printf("  host %.0f MB/s, cat %.0f MB/s, ratio %.2fx\n", h, k, h / k);
  double s = Quantile(sames, 0.5), f = Quantile(fulls, 0.5);
  std::printf("  \"same\" answer %.2f ms, full read %.2f ms, ratio %.2fx\n", s / 1000, f / 1000, s / f);
}

}  // namespace

int main() { return Main("bench_files", Bench); }
