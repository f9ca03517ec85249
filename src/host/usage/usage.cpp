/*
 * Turns status-line payloads into one usage record and pushes it when it changes. Report decodes a
 * payload, feeds cost and account windows to spend_ and keeps context, model and session order in
 * maps of its own; Forget takes a session out again. view builds the record afresh from these
 * parts, and publish decides whether it goes out now, later or not at all. SetStatusLine stores
 * the switch and drops the figures when it goes off. Service offers reading and switching to the
 * host's API.
 */
#include "host/usage/usage.hpp"

#include <algorithm>
#include <cmath>

#include "host/api/text.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::usage {

namespace {

// "usage.json".
struct File {
  bool StatusLine = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("statusLine", &File::StatusLine)}; }
};

// The keys of a status-line payload that the meter reads.
struct Cost {
  // Optional, so that a payload without a cost differs from one that reports zero.
  std::optional<double> TotalCostUSD;
  static constexpr auto JsonFields() { return std::tuple{json::Field("total_cost_usd", &Cost::TotalCostUSD)}; }
};
struct Model {
  std::string ID, DisplayName;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Model::ID), json::Field("display_name", &Model::DisplayName)};
  }
};
struct ContextWindow {
  std::optional<double> UsedPercentage;
  int64_t TotalInputTokens = 0, TotalOutputTokens = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("used_percentage", &ContextWindow::UsedPercentage),
                      json::Field("total_input_tokens", &ContextWindow::TotalInputTokens),
                      json::Field("total_output_tokens", &ContextWindow::TotalOutputTokens)};
  }
};
struct RateWindow {
  std::optional<double> UsedPercentage;
  std::optional<double> ResetsAt;  // Unix seconds
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("used_percentage", &RateWindow::UsedPercentage),
                      json::Field("resets_at", &RateWindow::ResetsAt)};
  }
};
struct Payload {
  std::string SessionID;  // Claude Code's conversation id
  // The members carry the names of their types, so the types need the usage:: prefix.
  usage::Cost Cost;
  usage::Model Model;
  usage::ContextWindow ContextWindow;
  std::map<std::string, RateWindow> RateLimits;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("session_id", &Payload::SessionID), json::Field("cost", &Payload::Cost),
                      json::Field("model", &Payload::Model), json::Field("context_window", &Payload::ContextWindow),
                      json::Field("rate_limits", &Payload::RateLimits)};
  }
};

constexpr std::string_view Account = "claude";
constexpr std::string_view WindowNames[] = {"five_hour", "seven_day"};

// Sort key for view: the five-hour window comes before the seven-day one, and another name would
// rank 0 and come first.
int rank(const std::string& name) {
  if (name == "five_hour") return 1;
  if (name == "seven_day") return 2;
  return 0;
}

}  // namespace

std::string ModelName(std::string_view displayName, std::string_view id) {
  // A display name of 61 characters fails the test and the id is tried. If both fail the result is
  // empty, and Report then keeps the session's earlier name.
  for (std::string_view name : {displayName, id}) {
    std::string_view t = base::TrimSpace(name);
    if (!t.empty() && api::Runes(t) <= 60 && !api::Hidden(t)) return std::string(t);
  }
  return {};
}

Result<std::unique_ptr<Book>> Book::Open(const std::string& dataDir, Broadcast broadcast, Options o) {
  auto b = std::make_unique<Book>(dataDir + "/" + std::string(FileName), std::move(broadcast), std::move(o));
  File f;
  auto r = statefile::Recover(b->path_, f);
  if (!r) return Fail(r.error());
  if (!r->movedTo.empty() && b->o_.log)
    b->o_.log->Printf("usage: %s could not be read and was set aside as %s", b->path_, r->movedTo);
  {
    base::Lock l(b->mu_);
    b->enabled_ = f.StatusLine;
  }
  return b;
}

Book::Book(std::string path, Broadcast broadcast, Options o)
    : path_(std::move(path)), broadcast_(std::move(broadcast)), o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  // Done in the body because timers_ is declared last and does not exist yet while o_ is being
  // initialised.
  o_.afterFunc = api::AfterOrOwn(std::move(o_.afterFunc), timers_, clock_);
}

Book::~Book() {
  base::Lock l(mu_);
  if (stopLate_) stopLate_();
  stopLate_ = nullptr;
}

bool Book::Enabled() const {
  base::Lock l(mu_);
  return enabled_;
}

Status Book::Report(const std::string& sessionId, std::string_view payload) {
  Payload p;
  if (Error e = json::DecodeInto(payload, p)) return Fail(e);

  base::Lock l(mu_);
  if (!enabled_) return {};
  auto now = clock_.Steady();
  // Searched from the newest entry, so the latest drop of a session decides. A payload 4.9 s after
  // it is ignored, one at exactly 5 s is taken.
  for (auto it = forgotten_.rbegin(); it != forgotten_.rend(); ++it)
    if (it->id == sessionId) {
      if (now - it->at < Late) return {};
      break;
    }

  spend::Sample s;
  s.Pane = sessionId;
  s.Conv = p.SessionID;
  s.Account = std::string(Account);
  s.Tokens.In = std::max<int64_t>(p.ContextWindow.TotalInputTokens, 0);
  s.Tokens.Out = std::max<int64_t>(p.ContextWindow.TotalOutputTokens, 0);
  s.Totals = true;
  // A cost that is missing, zero, negative or above MaxCost leaves the sample unpriced; its tokens
  // and windows still count.
  if (p.Cost.TotalCostUSD && *p.Cost.TotalCostUSD > 0 && *p.Cost.TotalCostUSD <= MaxCost) {
    s.USD = *p.Cost.TotalCostUSD;
    s.Priced = true;
    s.Source = "agent";
  }
  for (auto name : WindowNames) {
    auto it = p.RateLimits.find(std::string(name));
    // A window without a percentage is skipped, even if it gives a reset time.
    if (it == p.RateLimits.end() || !it->second.UsedPercentage) continue;
    spend::Window w;
    w.Account = std::string(Account);
    w.Name = std::string(name);
    w.Used = *it->second.UsedPercentage;
    w.Percent = true;
    if (it->second.ResetsAt && *it->second.ResetsAt >= 1)
      w.ResetsAt = base::SysTime(std::chrono::seconds(int64_t(std::min(*it->second.ResetsAt, 1e15))));
    s.Windows.push_back(std::move(w));
  }
  spend_->Add(clock_.Now(), s);

  // Clamped, then rounded: 120 becomes 100 and 42.5 becomes 43. A payload without the figure
  // erases the old one, so no outdated percentage stays on show.
  if (p.ContextWindow.UsedPercentage)
    context_[sessionId] = int64_t(std::round(std::clamp(*p.ContextWindow.UsedPercentage, 0.0, 100.0)));
  else
    context_.erase(sessionId);
  if (std::find(order_.begin(), order_.end(), sessionId) == order_.end()) order_.push_back(sessionId);
  if (auto name = ModelName(p.Model.DisplayName, p.Model.ID); !name.empty()) model_[sessionId] = std::move(name);
  std::erase_if(model_, [&](const auto& m) QM_REQUIRES(mu_) {
    return std::find(order_.begin(), order_.end(), m.first) == order_.end();
  });
  publish();
  return {};
}

void Book::Forget(const std::string& sessionId) {
  base::Lock l(mu_);
  // Noted even for a session that never reported, so its late first payload is ignored too.
  forgotten_.push_back({sessionId, clock_.Steady()});
  while (forgotten_.size() > Remembered) forgotten_.pop_front();
  auto it = std::find(order_.begin(), order_.end(), sessionId);
  if (it == order_.end()) return;
  // Built before the session is erased, while its windows are still in the record. An empty result
  // does not overwrite what was kept earlier.
  auto rec = view();
  if (!rec.Windows.empty()) kept_ = rec.Windows;
  order_.erase(it);
  context_.erase(sessionId);
  model_.erase(sessionId);
  spend_->Retain([&](const std::string& pane) { return pane != sessionId; });
  publish();
}

proto::Usage Book::Get() const {
  base::Lock l(mu_);
  return view();
}

Result<proto::Usage> Book::SetStatusLine(bool on) {
  base::Lock l(mu_);
  if (auto st = statefile::Save(path_, File{on}); !st) return Fail(st.error());
  enabled_ = on;
  if (!on) clearFigures();
  // The answer is the state after the switch, even when its push waits for the
  // pacing.
  return publish();
}

// Leaves forgotten_ and the push state alone: late payloads stay blocked if the switch is soon
// turned on again, and publish still compares with what was last sent.
void Book::clearFigures() {
  spend_ = std::make_unique<spend::Book>();
  context_.clear();
  order_.clear();
  kept_.clear();
  model_.clear();
}

proto::Usage Book::view() const {
  proto::Usage u;
  u.StatusLine = enabled_;
  auto now = clock_.Now();
  for (const auto& id : order_) {
    proto::SessionUsage su;
    su.ID = id;
    if (auto c = context_.find(id); c != context_.end()) su.ContextPercent = c->second;
    if (auto m = model_.find(id); m != model_.end()) su.Model = m->second;
    if (auto pane = spend_->Pane(id, now)) {
      su.CostUSD = spend::Round(pane->USD, 2);
      for (const auto& w : pane->Windows) {
        // The windows belong to the account, so several sessions can show the same one. The first
        // session in order_ that has a window of that name supplies it.
        bool met = std::any_of(u.Windows.begin(), u.Windows.end(), [&](const auto& x) { return x.Name == w.Name; });
        if (!met) u.Windows.push_back({w.Name, w.Pct, w.ResetsAt});
      }
    }
    u.Sessions.push_back(std::move(su));
  }
  // Kept windows are a fallback for when no session shows one. A window that resets at second 1000
  // is listed at 999 and gone at 1000; a reset of 0 never expires.
  if (u.Windows.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto& k : kept_)
      if (k.ResetsAt == 0 || k.ResetsAt > secs) u.Windows.push_back(k);
  }
  std::stable_sort(u.Windows.begin(), u.Windows.end(),
                   [](const auto& a, const auto& b) { return rank(a.Name) < rank(b.Name); });
  return u;
}

proto::Usage Book::publish() {
  auto rec = view();
  if (late_) return rec;  // the pending push sends the state of its own time
  // pushedOnce_ guards the first record, which might equal the default last_ and would then never
  // be sent.
  if (pushedOnce_ && rec == last_) return rec;
  auto since = clock_.Steady() - sentAt_;
  if (!pushedOnce_ || since >= Pace) {
    push(rec);
    return rec;
  }
  late_ = true;
  // A change 0.3 s after a push sets a timer for the remaining 0.7 s. The callback takes mu_,
  // which is held here, so afterFunc must not run it directly within this call.
  stopLate_ = o_.afterFunc(Pace - since, [this] {
    base::Lock l(mu_);
    late_ = false;
    stopLate_ = nullptr;
    auto now = view();
    // The figures may have gone back to what was last sent, and then there is nothing to push.
    if (now == last_) return;
    push(now);
  });
  return rec;
}

void Book::push(const proto::Usage& rec) {
  last_ = rec;
  sentAt_ = clock_.Steady();
  pushedOnce_ = true;
  if (broadcast_) broadcast_(rec);
}

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  auto b = Book::Open(d.dataDir, std::move(d.changed), std::move(d.options));
  if (!b) return Fail(b.error());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Service>(new Service(std::shared_ptr<Book>(std::move(*b))));
}

void Service::Register(api::Server& srv) {
  // The handlers hold their own share of the book, so it lives as long as they do, even if the
  // Service goes first.
  srv.Handle<"usage.get">([book = book_](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::Usage> {
    return book->Get();
  });
  srv.Handle<"usage.setStatusLine">(
      [book = book_](const Ctx&, api::Conn&, const proto::UsageSetParams& p) -> Result<proto::Usage> {
        return book->SetStatusLine(p.On);
      });
}

}  // namespace qm::usage
