/*
 * Keeps a bounded tail of a byte stream: Write cuts the excess under the lock that String takes to
 * read.
 */
#include "lib/tail/tail.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::tail {

Result<size_t> Writer::Write(std::string_view b) {
  base::Lock l(mu_);
  size_t keep = Size > 0 ? size_t(Size) : 0;
  // Earlier bytes cannot survive here; keep 0 empties kept_.
  if (b.size() >= keep) {
    kept_.assign(b.substr(b.size() - keep));
  } else {
    kept_.append(b);
    if (kept_.size() > keep) kept_.erase(0, kept_.size() - keep);
  }
  return b.size();
}

std::string Writer::String() const {
  base::Lock l(mu_);
  return std::string(base::TrimSpace(kept_));
}

}  // namespace qm::tail
