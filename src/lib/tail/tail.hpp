// A writer that keeps only the end of what it was given: a started program's
// last output, for the error message when the program fails.
//
// Threads: one lock; a program's output copier may write while the owner reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::tail {

class Writer {
 public:
  // How many bytes to keep; set above 0 before the first write.
  int64_t Size = 0;

  // Appends b, keeping only the last Size bytes. Always the full length.
  Result<size_t> Write(std::string_view b);
  // The kept bytes with white space trimmed from both ends.
  std::string String() const;

 private:
  mutable base::Mutex mu_;
  std::string kept_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::tail
