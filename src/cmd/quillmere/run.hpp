// The command line's entry: one command chosen by the first argument.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"

namespace qm::quillmere {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs the command the arguments name and returns its exit code.
int run(const Ctx& ctx, const std::vector<std::string>& args, Streams s);

// The top-level usage text.
extern const char* const Usage;

}  // namespace qm::quillmere
