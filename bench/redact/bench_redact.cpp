// Redacted log writes against plain writes of the same lines to the same kind
// of file, measured in one run and printed as a ratio.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/hostlog/hostlog.hpp"
#include "lib/redact/redact.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What the host logs: mostly ordinary lines, now and then one with a secret.
std::vector<std::string> lines() {
  const char* plain[] = {
      "quillmere: 2024/01/31 10:00:05 api: conn 3 said hello as owner from 127.0.0.1:53122\n",
      "quillmere: 2024/01/31 10:00:05 claude: session 7f3a2c moved from working to waiting\n",
      "quillmere: 2024/01/31 10:00:06 gitx: git status --porcelain=v2 -z took 41ms in /home/u/src/app\n",
      "quillmere: 2024/01/31 10:00:06 files: watching 1843 folders under /home/u/src/app\n",
      "quillmere: 2024/01/31 10:00:07 term: terminal 12 exited with code: 0\n",
      "quillmere: 2024/01/31 10:00:07 lsp: gopls for /home/u/src/app started (pid 48122)\n",
      "quillmere: 2024/01/31 10:00:08 vcs: fetch origin: exit status 128: could not read from remote repository\n",
      "quillmere: 2024/01/31 10:00:08 diskroom: the disk holding /home/u/.config/quillmere-ide takes writes again\n",
      "quillmere: 2024/01/31 10:00:09 history: kept 3 versions of internal/api/server.go\n",
  };
  const char* secret[] = {
      "quillmere: 2024/01/31 10:00:09 api: page at http://127.0.0.1:4567/#token=0123456789abcdef0123456789abcdef01234567\n",
      "quillmere: 2024/01/31 10:00:10 provider: probe with Authorization: Bearer sk-ant-api03-abcdefghijklmnop failed\n",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    for (auto* p : plain) out.emplace_back(p);
    if (i % 5 == 0)
      for (auto* s : secret) out.emplace_back(s);
  }
  return out;
}

template <class F>
double nsPerLine(const std::vector<std::string>& ls, int rounds, F&& write) {
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const auto& l : ls) write(l);
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / double(ls.size() * size_t(rounds));
}

}  // namespace

int main() {
  auto ls = lines();
  std::string t = (fs::temp_directory_path() / "bench-redact-XXXXXX").string();
  std::string dir = ::mkdtemp(t.data());
  const int rounds = 400;

  // Plain: appending each line to a file, as the log does, without redaction.
  std::string plainPath = dir + "/plain.log";
  int fd = ::open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  auto plainWrite = [&](const std::string& l) { (void)!::write(fd, l.data(), l.size()); };

  auto opened = qm::hostlog::Open(dir, {.max = int64_t(1) << 40});
  auto& log = *opened.log;
  auto redactedWrite = [&](const std::string& l) { (void)log.Write(l); };

  // Warm up both, then alternate to even out disk and cache effects.
  nsPerLine(ls, 20, plainWrite);
  nsPerLine(ls, 20, redactedWrite);
  double plain = 0, redacted = 0;
  for (int i = 0; i < 3; ++i) {
    plain += nsPerLine(ls, rounds, plainWrite);
    redacted += nsPerLine(ls, rounds, redactedWrite);
  }
  plain /= 3;
  redacted /= 3;
  ::close(fd);
  fs::remove_all(dir);

  size_t secrets = 0;
  for (const auto& l : ls) secrets += qm::redact::Text(l) != l;
  std::printf("lines per round: %zu (%zu with a secret)\n", ls.size(), secrets);
  std::printf("plain write:        %8.0f ns/line\n", plain);
  std::printf("redacted log write: %8.0f ns/line\n", redacted);
  std::printf("ratio redacted/plain: %.2f\n", redacted / plain);
  return 0;
}
