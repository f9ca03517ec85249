// A book on a real disk store in a temporary folder, with an in-memory checkout
// source and a fake clock, for the tests of this package.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/history/book.hpp"
#include "host/history/source.hpp"
#include "host/history/store.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::history::testing {

inline std::string sha256(std::string_view b) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Checkouts in memory: folder -> path -> content, and what git would say.
class MemSource : public Source {
 public:
  void Put(const std::string& folder, const std::string& path, std::string content) {
    std::lock_guard l(mu_);
    files_[folder][path] = std::move(content);
  }
  void Remove(const std::string& folder, const std::string& path) {
    std::lock_guard l(mu_);
    files_[folder].erase(path);
  }
  std::optional<std::string> Get(const std::string& folder, const std::string& path) {
    std::lock_guard l(mu_);
    auto& f = files_[folder];
    auto it = f.find(path);
    if (it == f.end()) return std::nullopt;
    return it->second;
  }
  void Commit(const std::string& folder, const std::string& path, std::string content) {
    std::lock_guard l(mu_);
    committed_[folder][path] = std::move(content);
  }
  void Ignore(const std::string& path) {
    std::lock_guard l(mu_);
    ignored_.insert(path);
  }
  int Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

  std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                 const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    std::map<std::string, std::string> out;
    for (auto& p : paths)
      if (auto it = committed_[folder].find(p); it != committed_[folder].end()) out[p] = it->second;
    return {out, {}};
  }
  bool Exists(const std::string& folder, const std::string& path) override { return Get(folder, path).has_value(); }
  std::set<std::string> Ignored(const std::string&, const std::vector<std::string>& paths) override {
    std::lock_guard l(mu_);
    std::set<std::string> out;
    for (auto& p : paths)
      if (ignored_.count(p)) out.insert(p);
    return out;
  }
  std::optional<base::SysTime> ModTime(const std::string&, const std::string&) override { return std::nullopt; }
  Result<std::string> Read(const std::string& folder, const std::string& path) override {
    auto c = Get(folder, path);
    if (!c) return Fail(base::New("there is nothing at that path"));
    if (c->size() > MaxContent) return Fail(ErrNotKeepable());
    return *c;
  }
  std::string Version(std::string_view bytes) override { return sha256(bytes); }
  Status Write(const std::string& folder, const std::string& path, const std::string& expected,
               std::string_view bytes) override {
    std::lock_guard l(mu_);
    auto& f = files_[folder];
    auto it = f.find(path);
    if (expected.empty() ? it != f.end() : (it == f.end() || sha256(it->second) != expected))
      return Fail(base::New("conflict: the file changed on disk"));
    f[path] = std::string(bytes);
    ++writes_;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> files_, committed_;
  std::set<std::string> ignored_;
  int writes_ = 0;
};

// Collects log lines.
struct Lines : base::Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Print(std::string_view l) override {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }
  std::vector<std::string> All() {
    std::lock_guard g(mu);
    return lines;
  }
};

struct World {
  testkit::TempDir tmp{"qm-history"};
  std::string dir = tmp / "history";
  std::shared_ptr<MemSource> src = std::make_shared<MemSource>();
  base::FakeClock clock;
  Lines log;
  Limits limits{std::chrono::hours(24 * 30), int64_t(256) << 20};

  std::unique_ptr<Book> Open() {
    auto st = OpenDisk(dir);
    if (!st) return nullptr;
    Options o;
    o.Store = std::move(*st);
    o.Source = src;
    o.Clock = &clock;
    o.Limits = [this] { return limits; };
    o.Log = &log;
    o.Seen = dir + "/past-age.json";
    auto b = Book::Open(std::move(o));
    b->WaitLoadedForTest();
    return b;
  }
  std::string Log() { return testkit::ReadFile(dir + "/log.jsonl"); }
};

}  // namespace qm::history::testing
