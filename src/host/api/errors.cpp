/*
 * Builds coded errors from a code, a message and an optional detail and reason, and searches an
 * error's chain for a coded error or a system error number.
 */
#include "host/api/errors.hpp"

#include <cerrno>

namespace qm::api {

Error detail::MakeCoded(Code code, std::string_view fmt, std::initializer_list<base::Arg> args) {
  return base::Coded(std::string(code.text), base::Format(fmt, args));
}

Error WatchOnly(std::string_view message) {
  return base::Coded(std::string(CodeForbidden.text), std::string(message), {}, std::string(ReasonWatchOnly));
}

Error CodedErr(Code code, std::string_view message, std::string_view detail, std::string_view reason) {
  return base::Coded(std::string(code.text), std::string(message), std::string(detail), std::string(reason));
}

Error AtMachine() {
  return CodedErr(CodeForbidden, "this can only be done on the machine itself", {}, "at_machine");
}

const base::CodedError* AsCoded(const Error& e) { return base::As<base::CodedError>(e); }

// An exceeded quota counts as full even if the disk has room left, since freeing space is what the
// user can do in both cases.
bool DiskFull(const Error& e) { return base::HasErrno(e, ENOSPC) || base::HasErrno(e, EDQUOT); }

bool ReadOnly(const Error& e) { return base::HasErrno(e, EROFS); }

}  // namespace qm::api
