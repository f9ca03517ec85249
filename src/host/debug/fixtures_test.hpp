// What the debugger's tests share: a run configuration and a tiny Go program.
#pragma once

#include <string>

#include "host/debug/debugger.hpp"

namespace qm::debug::testing {

inline RunConfig Config(std::string id, std::string name, std::string command, std::string folder) {
  RunConfig c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Command = std::move(command);
  c.Folder = std::move(folder);
  return c;
}

// Line 6 holds a statement and line 7 is `return sum`; tests place breakpoints by these numbers.
inline constexpr const char* AddProgram = R"(package main

import "fmt"

func add(a, b int) int {
	sum := a + b
	return sum
}

func main() {
	fmt.Println(add(2, 3))
}
)";

}  // namespace qm::debug::testing
