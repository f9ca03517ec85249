// Must not compile under clang's -Wthread-safety: `make build-tsa` checks that
// the lock annotations are live, so a guarded field written without its lock
// would be refused everywhere else too.
#include "lib/base/sync.hpp"

namespace {

struct Counter {
  qm::base::Mutex mu;
  int n QM_GUARDED_BY(mu) = 0;
  void Bump() { ++n; }
};

}  // namespace

int main() {
  Counter c;
  c.Bump();
}
