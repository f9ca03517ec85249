// One mutex per key, made on first use and forgotten when its last holder lets
// go: for writes that must not overlap for one repository or one project while
// others run side by side.
//
// Any thread. Holding two keys of one KeyedMutex at once is not supported.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/base/sync.hpp"

namespace qm::base {

class KeyedMutex {
  struct entry {
    Mutex mu;
    int users = 0;  // holders and waiters; guarded by the owner's mu_
  };

 public:
  // The key's mutex, held until this is destroyed.
  class Held {
   public:
    Held(KeyedMutex& owner, std::string key, std::shared_ptr<entry> e) QM_NO_THREAD_SAFETY_ANALYSIS
        : owner_(&owner), key_(std::move(key)), e_(std::move(e)) {
      e_->mu.lock();
    }
    ~Held() QM_NO_THREAD_SAFETY_ANALYSIS {
      e_->mu.unlock();
      owner_->leave(key_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    KeyedMutex* owner_;
    std::string key_;
    std::shared_ptr<entry> e_;
  };

  [[nodiscard]] std::unique_ptr<Held> Hold(const std::string& key) {
    std::shared_ptr<entry> e;
    {
      Lock l(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<entry>();
      // Counted here, under mu_, so that leave never forgets an entry someone waits on.
      ++slot->users;
      e = slot;
    }
    return std::make_unique<Held>(*this, key, std::move(e));
  }

 private:
  void leave(const std::string& key) {
    Lock l(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
  }

  Mutex mu_;
  std::map<std::string, std::shared_ptr<entry>> entries_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::base
