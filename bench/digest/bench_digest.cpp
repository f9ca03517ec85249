// CanonicalDigest of a 1 MiB answer against `jq -cS .` (parse, sort keys, write
// compact) on the same text. jq runs as the outside program it is, so its figure
// includes starting it and reading the text; ours includes hashing. Both run the
// same number of times; the ratio is jq's time over ours (above 1: we are faster).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/json/writer.hpp"
#include "proto/digest.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// An answer shaped like a commit log: objects, strings with escapes and non-ASCII
// text, integers, fractions, nested arrays.
std::string MakeAnswer(size_t atLeast) {
  qm::json::Writer w;
  w.BeginObject();
  w.Key("commits");
  w.BeginArray();
  unsigned x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  const char* hex = "0123456789abcdef";
  for (int i = 0; w.str().size() < atLeast; ++i) {
    std::string hash;
    for (int k = 0; k < 40; ++k) hash += hex[next() >> 28];
    w.BeginObject();
    w.Key("hash"), w.String(hash);
    w.Key("subject"), w.String("Fix the \"line " + std::to_string(i) + "\" case in the parser, étape " + std::to_string(next() % 100));
    w.Key("author"), w.String("Zoë Example");
    w.Key("email"), w.String("zoe@example.invalid");
    w.Key("time"), w.Int(1700000000 + i * 97);
    w.Key("score"), w.Double(double(next() % 100000) / 1000.0);
    w.Key("parents"), w.BeginArray(), w.String(hash.substr(0, 20) + hash.substr(20)), w.EndArray();
    w.Key("stats"), w.BeginObject();
    w.Key("removed"), w.Int(next() % 50);
    w.Key("added"), w.Int(next() % 500);
    w.Key("files"), w.BeginArray();
    for (int f = 0, n = int(next() % 4) + 1; f < n; ++f) w.String("src/lib/part" + std::to_string(next() % 90) + "/file.cpp");
    w.EndArray();
    w.EndObject();
    w.Key("merged"), w.Bool(i % 7 == 0);
    w.EndObject();
  }
  w.EndArray();
  w.Key("more"), w.Bool(true);
  w.Key("took"), w.Double(0.0123);
  w.EndObject();
  return w.Take();
}

// Runs jq once over the file in a process group of its own; false on failure or
// after 30 s.
bool RunJq(const char* jq, const char* path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  char* argv[] = {const_cast<char*>(jq), const_cast<char*>("-cS"), const_cast<char*>("."), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, jq, &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return false;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FindJq() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= p.size();) {
    size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    std::string cand = p.substr(at, end - at) + "/jq";
    if (access(cand.c_str(), X_OK) == 0) return cand;
    at = end + 1;
  }
  return {};
}

}  // namespace

int main() {
  const int rounds = 20;
  std::string answer = MakeAnswer(1 << 20);

  // Ours: warm once, then the same number of rounds as jq.
  std::string sink;
  auto d = qm::proto::CanonicalDigest(answer);
  if (!d) {
    std::fprintf(stderr, "bench_digest: %s\n", d.error().Text().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) sink = *qm::proto::CanonicalDigest(answer);
  double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
  std::printf("answer: %zu bytes, digest %s\n", answer.size(), sink.c_str());
  std::printf("CanonicalDigest: %.2f ms per answer\n", ours);

  std::string jq = FindJq();
  if (jq.empty()) {
    std::printf("jq not found: no baseline\n");
    return 0;
  }
  char path[] = "/tmp/bench_digest-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, answer.data(), answer.size()) != ssize_t(answer.size())) {
    std::fprintf(stderr, "bench_digest: cannot write the answer\n");
    return 1;
  }
  close(fd);
  bool ok = RunJq(jq.c_str(), path);  // warm the page cache
  auto t1 = Clock::now();
  for (int i = 0; ok && i < rounds; ++i) ok = RunJq(jq.c_str(), path);
  double theirs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count() / rounds;
  unlink(path);
  if (!ok) {
    std::fprintf(stderr, "bench_digest: jq failed\n");
    return 1;
  }
  std::printf("jq -cS .: %.2f ms per answer\n", theirs);
  std::printf("ratio jq / CanonicalDigest: %.1fx\n", theirs / ours);
  return 0;
}
