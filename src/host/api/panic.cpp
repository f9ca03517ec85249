/*
 * Puts a caught exception and the current call stack into words.
 */
#include "host/api/panic.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <boost/stacktrace.hpp>

namespace qm::api {

std::string PanicValue(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    // Gives the type only while the exception is being handled, so it must be asked inside this
    // catch. After "throw 7" the text is "int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "unknown exception";
    int status = 0;
    // The demangled name is allocated with malloc, so free must release it, not delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(t->name());
  }
}

std::string StackText() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

}  // namespace qm::api
