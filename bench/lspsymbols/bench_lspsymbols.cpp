// A document's outline from a documentSymbol answer at the link's caps for
// that method (4 MiB, 150,000 values): the answer turned into the client's
// "lsp.symbols" result and written as JSON, against a bare parse of the same
// bytes. Rounds alternate; the figures are medians.
#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench.hpp"
#include "host/lsp/navigate.hpp"
#include "host/lsp/rpc.hpp"
#include "lib/json/record.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace {

using namespace qm;

std::string rangeOf(int line, int from, int to) {
  return R"({"start":{"line":)" + std::to_string(line) + R"(,"character":)" + std::to_string(from) +
         R"(},"end":{"line":)" + std::to_string(line) + R"(,"character":)" + std::to_string(to) + "}}";
}

std::string symbolOf(const std::string& name, int kind, const std::string& detail, int line, const std::string& kids) {
  std::string s = R"({"name":")" + name + R"(","kind":)" + std::to_string(kind);
  if (!detail.empty()) s += R"(,"detail":")" + detail + R"(")";
  s += R"(,"range":)" + rangeOf(line, 0, 40) + R"(,"selectionRange":)" + rangeOf(line, 5, 5 + int(name.size()));
  if (!kids.empty()) s += R"(,"children":[)" + kids + "]";
  return s + "}";
}

// Types with methods, as a large generated Go file's outline: as many values
// and bytes as the link lets through.
std::string answer(int64_t bytes, int64_t values, int64_t& counted) {
  std::string out = "[";
  int line = 0;
  counted = 1;  // "{" and "[": the list, then per type 21 symbols of 7 and the children's list
  for (int t = 0;; ++t) {
    std::string kids;
    for (int m = 0; m < 20; ++m) {
      if (!kids.empty()) kids += ",";
      kids += symbolOf("M" + std::to_string(m), 6, "", ++line, "");
    }
    std::string one = (t ? "," : "") + symbolOf("Type" + std::to_string(t), 23, "struct{...}", ++line, kids);
    if (int64_t(out.size() + one.size() + 1) > bytes || counted + 21 * 7 + 1 > values) break;
    out += one;
    counted += 21 * 7 + 1;
  }
  return out + "]";
}

}  // namespace

int main() {
  auto cap = lsp::LimitOf("textDocument/documentSymbol");
  int64_t values = 0;
  std::string raw = answer(cap.bytes, cap.values, values);
  bench::must(!jsonbound::TooManyValues(raw, cap.values) && jsonbound::TooManyValues(raw, values - 1),
              "the answer within the caps");
  const std::string folder = "/work/shop", key = "gen.go";
  size_t out = 0;
  auto symbols = [&] {
    auto o = lsp::Outline(raw, folder, key);
    bench::must(o.Truncated && !o.Symbols.empty(), "the outline");
    out = json::Encode(o).size();
  };
  auto bare = [&] { bench::must(bool(json::Parse(raw)), "the parse"); };
  symbols();
  bare();
  std::vector<double> a, b;
  for (int i = 0; i < 15; ++i) {
    a.push_back(bench::median(1, symbols));
    b.push_back(bench::median(1, bare));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  double la = a[a.size() / 2], lb = b[b.size() / 2];
  std::printf("a documentSymbol answer of %zu bytes and %lld values at the link's caps, as \"lsp.symbols\" (%zu bytes)\n",
              raw.size(), static_cast<long long>(values), out);
  std::printf("  lsp.symbols: %.1f ms\n", la * 1e3);
  std::printf("  bare parse:  %.1f ms\n", lb * 1e3);
  std::printf("  ratio %.2fx (goal <= 1.5x): %s\n", la / lb, la <= 1.5 * lb ? "met" : "missed");
}
