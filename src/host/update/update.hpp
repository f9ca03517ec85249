// The host's view of releases: which versions are releases of this program, and
// the lists of releases the updater chooses from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::update {

struct Versioned {
  std::string text;
  bool release = false;
};

// A release version begins with "v", reads as a version and has a major number
// of at least 1 ("v1.0.38", "v1.2"). A build whose own version is not one never
// checks for, stages or installs updates.
Versioned version(std::string_view text);
// Both are release versions and a ranks above b.
bool Newer(std::string_view a, std::string_view b);
// Newest first; releases that do not rank keep their order.
void newestFirst(std::vector<selfupdate::Release>& releases);

}  // namespace qm::update
