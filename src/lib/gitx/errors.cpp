/*
 * Builds the git runner's three kinds of error as shared nodes and sorts failures for callers.
 * Unanswered looks at the cause chain first and then at git's wording, which it gets through
 * ErrorOutput. The wording is matched in English, so translated git messages would not be
 * recognised.
 */
#include "lib/gitx/errors.hpp"

#include "lib/gitx/text.hpp"

namespace qm::gitx {

Error newCommandError(std::string msg, Error err, std::string full) {
  auto n = std::make_shared<commandError>();
  n->msg = std::move(msg);
  n->err = std::move(err);
  n->full = std::move(full);
  return Error(std::move(n));
}

Error newGitError(std::string msg) {
  auto n = std::make_shared<gitError>();
  n->msg = std::move(msg);
  return Error(std::move(n));
}

Error newTimeoutError(std::string msg) {
  auto n = std::make_shared<timeoutError>();
  n->msg = std::move(msg);
  return Error(std::move(n));
}

std::string ErrorOutput(const Error& err) {
  if (!err) return {};
  if (auto* c = base::As<commandError>(err)) return c->full;
  return err.Text();
}

bool Unanswered(const Error& err) {
  if (!err) return false;
  if (base::Is(err, base::ErrDeadlineExceeded()) || base::Is(err, base::ErrCanceled())) return true;
  if (auto* x = base::As<base::ExitError>(err); x && x->signal != 0) return true;
  // Index failures are looked for in the error's own text and lock failures in git's full words,
  // for example Unable to create '/r/.git/index.lock': File exists.
  std::string text = err.Text();
  if (Contains(text, "index file open failed") || Contains(text, "index: Permission denied")) return true;
  std::string full = ErrorOutput(err);
  return Contains(full, ".lock': File exists") || Contains(full, "cannot lock ref");
}

bool NoSpace(std::string_view words) {
  // The last is how git words a short write of an object or the index.
  return Contains(words, "No space left on device") || Contains(words, "not enough space on the disk") ||
         Contains(words, "Disk quota exceeded") || Contains(words, "Out of diskspace");
}

}  // namespace qm::gitx
