// The debugger's views of the run configurations and of the go, node and
// vitest command readers, as the host's start-up hands them over.
//
// Threads: as the wrapped book (any); the readers have no state.
#pragma once

#include <memory>

#include "host/debug/debugger.hpp"

namespace qm::debug {

// A go command read by the go command-line reader.
Result<GoCommand> ReadGo(std::string_view command);

// Node --test and vitest commands narrowed to one test of one file.
class JSTests final : public NodeTests {
 public:
  Status Parse(std::string_view command) override;
  Result<std::vector<std::string>> Args(std::string_view command, const std::string& checkout,
                                        const std::string& runFolder, const std::string& file,
                                        const std::vector<std::string>& name) override;
};

// Runs over a book of run configurations (its Get and Environ).
template <class B>
using RunsOf = runs::SourceOf<B>;

}  // namespace qm::debug
