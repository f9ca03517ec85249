/*
 * Provides one process-wide logger whose Print does nothing, built on first use.
 */
#include "lib/base/log.hpp"

namespace qm::base {

namespace {
class DiscardLogger : public Logger {
 public:
  void Print(std::string_view) override {}
};
}  // namespace

Logger& Discard() {
  static DiscardLogger d;
  return d;
}

}  // namespace qm::base
