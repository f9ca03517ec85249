#include <utility>

#include <re2/re2.h>

#include "host/update/update.hpp"

namespace qm::update {

Versioned version(std::string_view text) {
  static const RE2 major(R"(^v([0-9]+)\.)");
  std::string digits;
  bool release = text.starts_with('v') && selfupdate::parseVersion(text) && RE2::PartialMatch(text, major, &digits) &&
                 digits.find_first_not_of('0') != std::string::npos;
  return {std::string(text), release};
}

bool Newer(std::string_view a, std::string_view b) {
  return version(a).release && version(b).release && selfupdate::Newer(a, b);
}

// Insertion, not std::stable_sort: a text that is no release ranks with nothing,
// which is not the strict weak order the library sorts rely on. Lists are a page
// of at most 100 releases.
void newestFirst(std::vector<selfupdate::Release>& releases) {
  for (size_t i = 1; i < releases.size(); ++i)
    for (size_t j = i; j > 0 && Newer(releases[j].Version, releases[j - 1].Version); --j) std::swap(releases[j], releases[j - 1]);
}

}  // namespace qm::update
