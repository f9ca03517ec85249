// The build's version text: from `git describe` at configure time, else "dev".
#pragma once

#include <string_view>

namespace qm::base {
std::string_view Version();
}
