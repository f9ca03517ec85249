// The environment of a run: the rules a configuration's own variables meet when
// it is saved, the env file grammar, and the "NAME=value" entries a start adds
// after the environment it begins from (env file first, the configuration's own
// variables after it, so they win where a name is given twice).
//
// Threads: no state; any thread. Environ reads the env file afresh each call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "proto/run_records.hpp"

namespace qm::runs {

inline constexpr size_t MaxVars = 100;
inline constexpr size_t MaxValueBytes = 4000;
inline constexpr size_t MaxEnvFileBytes = 65536;

// ASCII letters, digits and "_", not starting with a digit; exact case.
bool VarName(std::string_view name);

// The first refusal of a configuration's variables and its env file path
// (already trimmed), as a coded error; none when all pass.
Status checkEnv(const std::vector<proto::EnvVar>& vars, std::string_view envFile);

// The entries of a run of cfg, its env file read relative to folder (the
// checkout's, never the run folder). The host's own environment is not in it.
Result<std::vector<std::string>> Environ(const std::string& folder, const proto::RunConfig& cfg);

// An env file's variables in file order, every occurrence of a name kept; a
// plain error naming the line when one is not NAME=value.
Result<std::vector<proto::EnvVar>> ParseEnvFile(std::string_view text);

// The value of one line from the trimmed text after its "=".
Result<std::string> envValue(std::string_view text);

}  // namespace qm::runs
