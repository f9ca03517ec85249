// The usage meter: what Claude Code's status line reports of each session (its
// cost, model and context use) and of the account (its five-hour and seven-day
// usage windows), kept in memory while the host runs. Only the switch that
// turns the status line on is stored ("usage.json"). Every change goes out as
// "usage.changed", at most once a second: a burst inside one second becomes one
// push carrying the latest state.
//
// Threads: one lock guards everything here; the cost book's lock is taken inside
// it. Events are pushed with the lock held (the limit tracker, fed from the
// push, takes its lock after this one), so the broadcast must not call back into
// the book.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/api/timers.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/spend/spend.hpp"
#include "proto/session_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::usage {

inline constexpr std::string_view FileName = "usage.json";
// The least time between two pushes.
inline constexpr std::chrono::seconds Pace{1};
// Payloads of a session dropped this recently are late ones, and ignored.
inline constexpr std::chrono::seconds Late{5};
inline constexpr size_t Remembered = 64;  // dropped sessions remembered
inline constexpr double MaxCost = 1000000;

// Pushes "usage.changed" with the record.
using Broadcast = api::Notifier<"usage.changed">;

struct Options {
  const base::Clock* clock = nullptr;  // none: the system clock
  // None: timers of the book's own on clock. Timers given here must not fire
  // once the book is gone.
  api::AfterFunc afterFunc{};
  Logger* log = nullptr;
};

class Book {
 public:
  // Reads "usage.json" of the data folder: missing is off; a damaged file is
  // moved aside and the book starts off; any other read error is returned.
  static Result<std::unique_ptr<Book>> Open(const std::string& dataDir, Broadcast broadcast, Options o = {});

  Book(std::string path, Broadcast broadcast, Options o);
  ~Book();
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Whether the status line is on: new sessions get the status-line command.
  bool Enabled() const;
  // Takes one status-line payload of a session; a payload that does not decode
  // is the error. Ignored while the status line is off, and for a session that
  // was dropped less than 5 s ago.
  Status Report(const std::string& sessionId, std::string_view payload);
  // Drops an ended session; the account's windows it showed are kept until they
  // reset.
  void Forget(const std::string& sessionId);
  // The record as it stands now.
  proto::Usage Get() const;
  // Saves the switch and takes it; switching off clears every figure. Gives the
  // record built after the switch. A failed save changes nothing.
  Result<proto::Usage> SetStatusLine(bool on);

 private:
  proto::Usage view() const QM_REQUIRES(mu_);
  proto::Usage publish() QM_REQUIRES(mu_);
  void push(const proto::Usage& rec) QM_REQUIRES(mu_);
  void clearFigures() QM_REQUIRES(mu_);

  const std::string path_;
  const Broadcast broadcast_;
  Options o_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  bool enabled_ QM_GUARDED_BY(mu_) = false;
  std::unique_ptr<spend::Book> spend_ QM_GUARDED_BY(mu_) = std::make_unique<spend::Book>();
  std::map<std::string, int64_t> context_ QM_GUARDED_BY(mu_);    // session id to whole percent
  std::map<std::string, std::string> model_ QM_GUARDED_BY(mu_);  // session id to display name
  std::vector<std::string> order_ QM_GUARDED_BY(mu_);            // in order of first report
  proto::Usage last_ QM_GUARDED_BY(mu_);
  base::SteadyTime sentAt_ QM_GUARDED_BY(mu_){};
  bool pushedOnce_ QM_GUARDED_BY(mu_) = false;
  bool late_ QM_GUARDED_BY(mu_) = false;
  std::function<void()> stopLate_ QM_GUARDED_BY(mu_);
  std::vector<proto::UsageWindow> kept_ QM_GUARDED_BY(mu_);
  struct Forgot {
    std::string id;
    base::SteadyTime at;
  };
  std::deque<Forgot> forgotten_ QM_GUARDED_BY(mu_);

  std::unique_ptr<api::Timers> timers_;  // last: stopped first, while the rest still stands
};

// The book as a module of the host: answers "usage.get" and "usage.setStatusLine".
class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Broadcast changed{};  // each "usage.changed"
    Options options{};
  };
  // Opens the book (Book::Open).
  static Result<std::unique_ptr<Service>> Open(Deps d);
  void Register(api::Server& srv) override;
  Book& book() const { return *book_; }

 private:
  explicit Service(std::shared_ptr<Book> b) : book_(std::move(b)) {}
  std::shared_ptr<Book> book_;
};

// The model name to show: the first of the display name and the id that,
// trimmed, is not empty, has at most 60 characters and holds nothing invisible.
std::string ModelName(std::string_view displayName, std::string_view id);

}  // namespace qm::usage
