// Lock rules the compiler checks. Shared state names the mutex that guards it
// (QM_GUARDED_BY), functions say which lock they need or take (QM_REQUIRES,
// QM_EXCLUDES), and clang's -Wthread-safety (the "tsa" build of `make test`)
// refuses code that reads or writes guarded state without its lock. g++ sees
// plain std::mutex underneath; the annotations cost nothing at run time.
//
//   base::Mutex mu_;
//   int count_ QM_GUARDED_BY(mu_) = 0;
//   void bump() { base::Lock l(mu_); ++count_; }
//   cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return count_ > 0; });
//
// Threads: Mutex is a std::mutex; Lock and UniqueLock belong to the thread that
// made them.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QM_TSA(x) __attribute__((x))
#else
#define QM_TSA(x)
#endif

#define QM_CAPABILITY(x) QM_TSA(capability(x))
#define QM_SCOPED_CAPABILITY QM_TSA(scoped_lockable)
#define QM_GUARDED_BY(x) QM_TSA(guarded_by(x))
#define QM_PT_GUARDED_BY(x) QM_TSA(pt_guarded_by(x))
#define QM_ACQUIRED_BEFORE(...) QM_TSA(acquired_before(__VA_ARGS__))
#define QM_ACQUIRED_AFTER(...) QM_TSA(acquired_after(__VA_ARGS__))
#define QM_REQUIRES(...) QM_TSA(requires_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_TSA(locks_excluded(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_TSA(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_TSA(release_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_TSA(try_acquire_capability(__VA_ARGS__))
#define QM_RETURN_CAPABILITY(x) QM_TSA(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; say why beside it.
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_TSA(no_thread_safety_analysis)

namespace qm::base {

class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QM_ACQUIRE() { m_.lock(); }
  void unlock() QM_RELEASE() { m_.unlock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For condition variables, through UniqueLock.
  std::mutex& native() QM_RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

// std::lock_guard: the mutex held for the scope.
class QM_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() QM_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

// std::unique_lock, for waiting on a condition variable (cv.wait(l.native(), …))
// or letting go of the mutex for a while within the scope.
class QM_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) QM_ACQUIRE(m) : l_(m.native()) {}
  ~UniqueLock() QM_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() QM_ACQUIRE() { l_.lock(); }
  void unlock() QM_RELEASE() { l_.unlock(); }
  std::unique_lock<std::mutex>& native() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace qm::base
