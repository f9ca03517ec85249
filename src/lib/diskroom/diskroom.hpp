// The disk-full watch. Stores that save often report each failed and each
// successful save here; a full or read-only disk becomes one notice to the user,
// repeated at most every 10 s while saves keep failing and withdrawn by the next
// save that succeeds, whichever store makes it.
//
// The notice goes to a receiver set with Tell (start-up broadcasts it to every
// client as "host.notice"); until one is set, notices are only logged.
//
// Threads: one lock; Refused, Wrote and Tell may come from any thread. The
// receiver is called with the lock held, so it must not call back into the
// watch.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/json/record.hpp"
#include "lib/base/sync.hpp"

namespace qm::diskroom {

// What a client receives: kind "diskFull" and the sentence, or an empty message
// when the notice is withdrawn. Encodes as {"kind", "message"}.
struct Notice {
  std::string Kind;
  std::string Message;
  bool operator==(const Notice&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("kind", &Notice::Kind), json::Field("message", &Notice::Message)};
  }
};
using Receiver = std::function<void(const Notice&)>;

inline constexpr std::string_view Kind = "diskFull";
inline constexpr std::chrono::seconds Repeat{10};

// Whether err is, or wraps, no space left / quota exceeded; a read-only disk.
bool DiskFull(const Error& err);
bool ReadOnly(const Error& err);

class Watch {
 public:
  Watch(std::string dir, base::Logger& log, const base::Clock& now = base::SystemClock())
      : dir_(std::move(dir)), log_(log), now_(now) {}

  // Sets the receiver; a refusal in force is told to it at once.
  void Tell(Receiver r);
  // A save of `what` ("the session list") failed with err. True when the disk
  // was full or read-only and the watch took care of telling the user.
  bool Refused(std::string_view what, const Error& err);
  // A save succeeded: a refusal in force is withdrawn.
  void Wrote();

 private:
  std::string sentence() const QM_REQUIRES(mu_);
  void tell() QM_REQUIRES(mu_);

  const std::string dir_;
  base::Logger& log_;
  const base::Clock& now_;
  base::Mutex mu_;
  Receiver tell_ QM_GUARDED_BY(mu_);
  bool inForce_ QM_GUARDED_BY(mu_) = false;  // a refusal is in force
  std::string what_ QM_GUARDED_BY(mu_);
  bool readOnly_ QM_GUARDED_BY(mu_) = false;
  base::SysTime told_ QM_GUARDED_BY(mu_){};
};

// The same for a store built without a watch (a null one): Refused gives false,
// the others do nothing.
bool Refused(Watch* w, std::string_view what, const Error& err);
void Wrote(Watch* w);
void Tell(Watch* w, Receiver r);

}  // namespace qm::diskroom
