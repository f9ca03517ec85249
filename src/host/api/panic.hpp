// Texts for an exception caught at the edge of a task: its value (what() of a
// std::exception, else the type's name) and the current stack.
#pragma once

#include <exception>
#include <string>

namespace qm::api {

std::string PanicValue(std::exception_ptr e);
std::string StackText();

}  // namespace qm::api
