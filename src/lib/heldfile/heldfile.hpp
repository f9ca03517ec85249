// Renames and removals that another program holding the file open could make
// fail for a moment. On Linux an open file never blocks a rename or a removal,
// so the operation runs once and its result comes back unchanged; the call still
// marks the places that would need retrying on systems where it does.
#pragma once

#include <utility>

namespace qm::heldfile {

template <class F>
auto Retry(F&& op) {
  return std::forward<F>(op)();
}

}  // namespace qm::heldfile
