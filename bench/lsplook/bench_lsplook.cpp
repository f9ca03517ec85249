// A language server's look at its watched files when nothing changed (every
// listed folder read again, every watched file's time taken) on a checkout of
// 50,000 files (go.mod and Go files in 500 folders), against `git status --porcelain` on the same
// checkout. Short names, so that the whole checkout fits one listing. Rounds
// alternate; the ratio is of the medians.
#include <cstdio>
#include <string>

#include "../common/bench.hpp"
#include "host/api/pool.hpp"
#include "host/lsp/watch.hpp"

int main() {
  using namespace qm;
  bench::TempFolder top("quillmere-bench-lsplook");
  std::string co = top.path + "/co";
  std::filesystem::create_directories(co);
  bench::shell("git init -q && git config user.email b@b && git config user.name b && "
               "printf 'module example.com/big\\n\\ngo 1.19\\n' > go.mod && "
               "for d in $(seq 0 499); do mkdir -p $d && for f in $(seq 10 109); do "
               "echo \"package p$d\" > $d/$f.go; done; done && rm 499/109.go && "
               "git add -A && git commit -qm big",
               co, std::chrono::seconds(600), 1 << 20);
  api::BlockingPool pool;
  auto listing = lsp::List(Ctx::Background(), pool, co, *lsp::LanguageNamed("go"));
  bench::must(bool(listing), "the listing");
  auto look = [&] {
    auto seen = lsp::Look(*listing, co, &pool);
    bench::must(seen && seen->size() == 50000, "the look");
  };
  auto git = [&] {
    auto c = proctree::Cmd("/usr/bin/git", {"status", "--porcelain"});
    c.dir = co;
    auto out = proctree::Output(c, std::chrono::seconds(60), 1 << 20);
    bench::must(out && out->empty(), "git status");
  };
  look();
  git();
  std::vector<double> a, b;
  for (int i = 0; i < 9; ++i) {
    a.push_back(bench::median(1, look));
    b.push_back(bench::median(1, git));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  double la = a[a.size() / 2], lb = b[b.size() / 2];
  std::printf("a look at 50,000 watched files in %zu folders, nothing changed\n", listing->entries.size());
  std::printf("  look:                 %.1f ms\n", la * 1e3);
  std::printf("  git status --porcelain: %.1f ms\n", lb * 1e3);
  std::printf("  ratio %.2fx (goal <= 0.5x): %s\n", la / lb, la <= 0.5 * lb ? "met" : "missed");
}
