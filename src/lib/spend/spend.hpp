// The cost book: tokens and cost per pane (a session, for the host's usage
// meter), and the account's usage windows ("five_hour", "seven_day") by account
// and name. Samples come as running totals or as increments; a pane whose
// conversation changes starts its figures again. A window keeps the highest
// figure seen for its latest reset and is forgotten once that reset has passed.
//
// Threads: one lock; every operation holds it for its whole run (Retain's keep
// function runs under it and must not call back into the book).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"

namespace qm::spend {

struct Tokens {
  int64_t In = 0, Out = 0, CacheRead = 0, CacheWrite5m = 0, CacheWrite1h = 0, Reasoning = 0;
  bool Zero() const { return *this == Tokens{}; }
  bool operator==(const Tokens&) const = default;
};

// One usage window of an account.
struct Window {
  std::string Account;
  std::string Name;
  double Used = 0;        // a percentage when Percent is set
  bool Percent = false;
  base::SysTime ResetsAt{};  // the epoch: not known
  base::SysTime Seen{};      // when the figure was taken
};

// One report for a pane.
struct Sample {
  std::string Pane;     // the pane's key; a sample without one is ignored
  std::string Conv;     // the conversation the figures belong to
  std::string Account;
  spend::Tokens Tokens;
  double USD = 0;
  bool Priced = false;  // USD is known
  std::string Source, Checked;
  bool Totals = false;  // running totals rather than increments
  std::vector<Window> Windows;
};

struct WindowView {
  std::string Name;
  int64_t Pct = 0;       // whole percent, 0 to 100
  int64_t ResetsAt = 0;  // Unix seconds; 0: not known
  int64_t AsOf = 0;      // Unix seconds, cut down to the minute
  std::string Level;     // "full", "warn" or empty
  bool operator==(const WindowView&) const = default;
};

struct PaneView {
  double USD = 0;  // rounded to 4 decimals
  bool Unpriced = false;
  std::string UnpricedWhy, Source, Checked;
  int64_t Tokens = 0;  // in plus out
  int64_t In = 0, Out = 0, CacheRead = 0, Reasoning = 0;
  std::vector<WindowView> Windows;  // highest first, then by name
  bool operator==(const PaneView&) const = default;
};

class Book {
 public:
  void Add(base::SysTime now, const Sample& s);
  // Removes every pane whose key keep rejects.
  void Retain(const std::function<bool(const std::string& pane)>& keep);
  // The pane's figures and the windows of its accounts; none when there is no
  // such pane or it has nothing to show. Windows whose reset has passed are
  // dropped from the book.
  std::optional<PaneView> Pane(const std::string& key, base::SysTime now);

 private:
  struct Entry {
    std::string conv;
    spend::Tokens tokens;
    double usd = 0;
    bool unpriced = false;
    std::string unpricedWhy, source, checked;
    std::vector<std::string> accounts;
  };
  base::Mutex mu_;
  std::map<std::string, Entry> panes_ QM_GUARDED_BY(mu_);
  std::map<std::string, Window> windows_ QM_GUARDED_BY(mu_);  // key: account, a zero byte, name
};

// Rounded to the given number of decimals, halves away from zero.
double Round(double v, int decimals);

}  // namespace qm::spend
