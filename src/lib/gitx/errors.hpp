// The errors of the git runner, and the tests callers make on them.
//
//   commandError  a git command that failed: a sentence for people (its text),
//                 the underlying failure (exit status, start failure) it unwraps
//                 to, and git's complete words for callers that parse them.
//   gitError      a ready sentence written for the user.
//   timeoutError  "git x: gave up after 20s"; unwraps to the deadline error, so
//                 base::Is(err, base::ErrDeadlineExceeded()) holds for it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::gitx {

struct commandError : base::ErrorNode {
  std::string msg;   // the sentence shown to users
  Error err;         // the underlying failure
  std::string full;  // git's complete message
  std::string Text() const override { return msg; }
  std::vector<Error> Causes() const override { return {err}; }
};

struct gitError : base::ErrorNode {
  std::string msg;
  std::string Text() const override { return msg; }
};

struct timeoutError : base::ErrorNode {
  std::string msg;
  std::string Text() const override { return msg; }
  std::vector<Error> Causes() const override { return {base::ErrDeadlineExceeded()}; }
  bool Timeout() const override { return true; }
};

Error newCommandError(std::string msg, Error err, std::string full);
Error newGitError(std::string msg);
Error newTimeoutError(std::string msg);

// git's own words behind an error: `full` of a commandError in the chain, else
// the error's text, else empty for no error.
std::string ErrorOutput(const Error& err);

// Whether a failure is worth trying again later: a passed deadline or a
// cancellation, git ended by a signal, a transient index failure, or a lock
// that another git held.
bool Unanswered(const Error& err);

// Whether git's words say the disk is full (or the quota is used up).
bool NoSpace(std::string_view words);

}  // namespace qm::gitx
