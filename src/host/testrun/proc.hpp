// Test processes: a test program started in a session of its own, its standard
// output and standard error read together from one pipe, waited for and ended
// with everything it started.
//
// Threads: a proc owns one thread that waits for the process; it is joined when
// the proc goes. Read and Wait from the run's follower, Stop from anyone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::testrun {

class Proc {
 public:
  virtual ~Proc() = default;
  // Up to n bytes of output, standard output and error in the order written; 0
  // at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the process and its whole session.
  virtual void Stop() = 0;
  // The exit status; -1 when a signal ended it or it has none.
  virtual int Wait() = 0;
};

// Where test processes are made; the host wires in Exec.
class Programs {
 public:
  virtual ~Programs() = default;
  // env: NAME=value entries over the host's environment; none inherits it.
  virtual Result<std::unique_ptr<Proc>> Start(const std::string& dir, const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env) = 0;
};

class Exec final : public Programs {
 public:
  Result<std::unique_ptr<Proc>> Start(const std::string& dir, const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) override;
};

}  // namespace qm::testrun
