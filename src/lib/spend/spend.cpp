/*
 * Folds usage samples into one entry per pane and one table of windows, and builds a rounded view
 * from both on request. Add settles the conversation first, then tokens and cost, then the
 * windows, because refreshing a window depends on whether the tokens moved. An entry holds account
 * names rather than windows, so panes of one account show the same windows.
 */
#include "lib/spend/spend.hpp"
#include "lib/base/sync.hpp"

#include <algorithm>
#include <cmath>

namespace qm::spend {

namespace {

bool known(base::SysTime t) { return t != base::SysTime{}; }

int64_t unix(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void addAccount(std::vector<std::string>& accounts, const std::string& a) {
  if (!a.empty() && std::find(accounts.begin(), accounts.end(), a) == accounts.end()) accounts.push_back(a);
}

std::string level(int64_t pct) {
  if (pct >= 95) return "full";
  if (pct >= 80) return "warn";
  return "";
}

}  // namespace

double Round(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

void Book::Add(base::SysTime now, const Sample& s) {
  if (s.Pane.empty()) return;
  base::Lock l(mu_);
  Entry& e = panes_[s.Pane];
  if (!s.Conv.empty() && e.conv != s.Conv) {
    // A new conversation in the same pane starts its figures from zero.
    Entry fresh;
    // The accounts outlive the conversation, as windows belong to an account and should stay
    // visible.
    fresh.accounts = std::move(e.accounts);
    e = std::move(fresh);
  }
  if (!s.Conv.empty()) e.conv = s.Conv;
  addAccount(e.accounts, s.Account);

  Tokens before = e.tokens;
  if (s.Totals) {
    if (!s.Tokens.Zero()) e.tokens = s.Tokens;
    if (s.Priced) {
      e.usd = s.USD;
      e.unpriced = false;
      e.unpricedWhy.clear();
      e.source = s.Source;
      e.checked = s.Checked;
    }
  } else if (!s.Tokens.Zero()) {
    e.tokens.In += s.Tokens.In;
    e.tokens.Out += s.Tokens.Out;
    e.tokens.CacheRead += s.Tokens.CacheRead;
    e.tokens.CacheWrite5m += s.Tokens.CacheWrite5m;
    e.tokens.CacheWrite1h += s.Tokens.CacheWrite1h;
    e.tokens.Reasoning += s.Tokens.Reasoning;
    if (s.Priced) {
      e.usd += s.USD;
      e.source = s.Source;
      e.checked = s.Checked;
    } else {
      // Stays set through later priced increments; only a priced total or a new conversation
      // clears it.
      e.unpriced = true;
      if (!s.Source.empty()) e.unpricedWhy = s.Source;
    }
  }
  bool tokensChanged = e.tokens != before;

  for (const auto& w : s.Windows) {
    if (w.Account.empty() || w.Name.empty()) continue;
    if (known(w.ResetsAt) && w.ResetsAt <= now) continue;  // already reset
    Window nw = w;
    nw.Seen = now;
    // The zero byte keeps account "a" with name "bc" apart from account "ab" with name "c".
    std::string key = w.Account + std::string(1, '\0') + w.Name;
    auto it = windows_.find(key);
    // An unknown reset is the epoch and so the earliest: a known one replaces it, never the
    // reverse. An equal figure is taken only when tokens moved, which renews Seen.
    bool take = it == windows_.end() || nw.ResetsAt > it->second.ResetsAt ||
                (nw.ResetsAt == it->second.ResetsAt &&
                 (nw.Used > it->second.Used || (nw.Used == it->second.Used && tokensChanged)));
    if (take) windows_[key] = nw;
    addAccount(e.accounts, w.Account);
  }
}

void Book::Retain(const std::function<bool(const std::string&)>& keep) {
  base::Lock l(mu_);
  std::erase_if(panes_, [&](const auto& p) { return !keep(p.first); });
}

std::optional<PaneView> Book::Pane(const std::string& key, base::SysTime now) {
  base::Lock l(mu_);
  auto it = panes_.find(key);
  if (it == panes_.end()) return std::nullopt;
  const Entry& e = it->second;
  PaneView v;
  v.Tokens = e.tokens.In + e.tokens.Out;
  v.In = e.tokens.In;
  v.Out = e.tokens.Out;
  v.CacheRead = e.tokens.CacheRead;
  v.Reasoning = e.tokens.Reasoning;
  if (v.Tokens > 0 && e.unpriced) {
    v.Unpriced = true;
    v.UnpricedWhy = e.unpricedWhy;
  }
  if (e.usd > 0) {
    v.USD = Round(e.usd, 4);
    v.Source = e.source;
    v.Checked = e.checked;
  }
  std::erase_if(windows_, [&](const auto& w) { return known(w.second.ResetsAt) && w.second.ResetsAt <= now; });
  for (const auto& [k, w] : windows_) {
    // Windows without a percentage stay in the book but are not shown.
    if (!w.Percent || std::find(e.accounts.begin(), e.accounts.end(), w.Account) == e.accounts.end()) continue;
    WindowView wv;
    wv.Name = w.Name;
    wv.Pct = int64_t(std::round(std::clamp(w.Used, 0.0, 100.0)));
    // Judged on the rounded figure: 94.6 becomes 95 and reads "full".
    wv.Level = level(wv.Pct);
    int64_t seen = unix(w.Seen);
    // Rounds down on both sides of the epoch: 125 gives 120, and -5 gives -60, where a plain
    // remainder would give 0.
    wv.AsOf = seen - ((seen % 60) + 60) % 60;
    if (known(w.ResetsAt)) wv.ResetsAt = unix(w.ResetsAt);
    v.Windows.push_back(std::move(wv));
  }
  std::stable_sort(v.Windows.begin(), v.Windows.end(), [](const WindowView& a, const WindowView& b) {
    if (a.Pct != b.Pct) return a.Pct > b.Pct;
    return a.Name < b.Name;
  });
  if (v.USD == 0 && v.Tokens == 0 && v.Windows.empty()) return std::nullopt;
  return v;
}

}  // namespace qm::spend
