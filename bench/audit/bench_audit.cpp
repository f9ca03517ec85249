// Listing the newest 500 audit entries over two full generations (10 MiB each)
// against the shell reading the same: cat both, tail -n 500, tac. Printed as a
// ratio; the goal is at most 3.
#include <cstdio>
#include <fstream>
#include <string>

#include "../common/bench.hpp"
#include "host/trust/audit.hpp"

using namespace qm;

namespace {

// One generation just under the size limit, of lines like the host writes.
void fill(const std::string& path, const std::string& tag) {
  std::ofstream f(path, std::ios::binary);
  uint64_t size = 0;
  for (int i = 0; size + 200 < trust::AuditMaxBytes; ++i) {
    trust::Entry e{.Time = "2026-03-01T10:00:00Z", .DeviceID = i % 3 ? "0123456789abcdef" : "shell",
                   .Action = i % 5 ? "connect" : "refused", .Target = tag + " device " + std::to_string(i),
                   .Outcome = "ok", .Count = i % 7};
    std::string line = json::Encode(e) + "\n";
    f << line;
    size += line.size();
  }
}

}  // namespace

int main() {
  bench::TempFolder temp("qm-bench-audit");
  fill(temp.path + "/audit.jsonl.1", "older");
  fill(temp.path + "/audit.jsonl", "current");
  auto log = trust::Audit::Open(temp.path, base::Discard(), nullptr);

  auto list = [&] {
    auto got = log->List("", "", 500);
    bench::must(!got.err && got.entries.size() == 500, "List");
  };
  auto shell = [&] {
    auto out = bench::shell("cat audit.jsonl.1 audit.jsonl | tail -n 500 | tac", temp.path, std::chrono::seconds(60), 1u << 20);
    bench::must(!out.empty(), "tail");
  };
  list();
  shell();
  double ours = bench::median(9, list), theirs = bench::median(9, shell);
  std::printf("audit List 500 of 2 x 10 MiB: %.2f ms; cat | tail | tac: %.2f ms; ratio %.2f (goal <= 3)\n", ours * 1e3,
              theirs * 1e3, ours / theirs);
  log->Close();
  return 0;
}
