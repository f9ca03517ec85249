/*
 * Builds errors as shared nodes and searches the trees they form. A node hands out the errors
 * beneath it through Causes, and Is and HasErrno follow those depth first, so a cause is found
 * however deeply it is wrapped. The text methods write messages in Go's wording. The sentinels are
 * each built once, on first use, and returned by reference from then on.
 */
#include "lib/base/error.hpp"

#include <cerrno>
#include <cstring>

#include "lib/base/gofmt.hpp"

namespace qm::base {

std::vector<Error> ErrorNode::Causes() const { return {}; }

std::vector<Error> Error::Causes() const { return n_ ? n_->Causes() : std::vector<Error>{}; }

Error New(std::string text) {
  auto n = std::make_shared<TextError>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Wrap(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<WrapError>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

namespace {
struct JoinError : ErrorNode {
  std::vector<Error> errs;
  std::string Text() const override {
    std::string s;
    for (size_t i = 0; i < errs.size(); ++i) {
      if (i) s += '\n';
      s += errs[i].Text();
    }
    return s;
  }
  std::vector<Error> Causes() const override { return errs; }
};

struct SentinelTimeout : TextError {
  bool Timeout() const override { return true; }
};
}  // namespace

// Empty errors are dropped, and if none remain the result is itself empty, so results can be
// joined without checking them first.
Error Join(std::vector<Error> errs) {
  auto n = std::make_shared<JoinError>();
  for (auto& e : errs)
    if (e) n->errs.push_back(std::move(e));
  if (n->errs.empty()) return Error();
  return Error(std::move(n));
}

bool Is(const Error& e, const Error& target) {
  // Two empty errors match; an empty one never matches a real one.
  if (!e || !target) return !e && !target;
  if (e == target) return true;
  for (const auto& c : e.Causes())
    if (Is(c, target)) return true;
  return false;
}

std::string ErrnoError::Text() const {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only the returned
  // pointer is read.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string t = s ? s : "unknown error";
  // Go's messages start in lower case: "No such file or directory" becomes "no such file or
  // directory".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = char(t[0] - 'A' + 'a');
  return t;
}

// EAGAIN counts because a socket with a receive or send timeout reports its expiry that way.
bool ErrnoError::Timeout() const { return code == EAGAIN || code == ETIMEDOUT; }

Error Errno(int code) {
  auto n = std::make_shared<ErrnoError>();
  n->code = code;
  return Error(std::move(n));
}

int ErrnoOf(const Error& e) {
  if (auto* n = As<ErrnoError>(e)) return n->code;
  return 0;
}

// Keeps searching past an errno that differs: for a Join of ENOENT and EACCES, asking for EACCES
// still gives true.
bool HasErrno(const Error& e, int code) {
  if (!e) return false;
  if (auto* n = dynamic_cast<const ErrnoError*>(e.Node()); n && n->code == code) return true;
  for (const auto& c : e.Causes())
    if (HasErrno(c, code)) return true;
  return false;
}

Error PathErr(std::string op, std::string path, int code) { return PathErr(std::move(op), std::move(path), Errno(code)); }

Error PathErr(std::string op, std::string path, Error err) {
  auto n = std::make_shared<PathError>();
  n->op = std::move(op);
  n->path = std::move(path);
  n->err = std::move(err);
  return Error(std::move(n));
}

std::string NotFoundError::Text() const { return "exec: " + Quote(name) + ": executable file not found in $PATH"; }

std::string URLError::Text() const { return op + " " + Quote(url) + ": " + err.Text(); }

std::string ExitError::Text() const {
  // A status of zero or more is a normal exit; a negative one means the signal field applies.
  if (status >= 0) return "exit status " + std::to_string(status);
  const char* s = sigabbrev_np(signal);
  // Go prints the signal's description ("killed", "terminated", "hangup").
  const char* d = sigdescr_np(signal);
  // Falls back from description to abbreviation to bare number, as the first two are null for an
  // unknown signal. Signal 9 gives "signal: killed".
  std::string t = d ? d : (s ? s : "signal " + std::to_string(signal));
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = char(t[0] - 'A' + 'a');
  return "signal: " + t;
}

std::string JSONTypeError::Text() const {
  if (field.empty()) return "json: cannot unmarshal " + value + " into value of type " + type;
  return "json: cannot unmarshal " + value + " into field " + field + " of type " + type;
}

Error Coded(std::string code, std::string message, std::string detail, std::string reason) {
  auto n = std::make_shared<CodedError>();
  n->code = std::move(code);
  n->message = std::move(message);
  n->detail = std::move(detail);
  n->reason = std::move(reason);
  return Error(std::move(n));
}

const Error& ErrCanceled() {
  static const Error e = New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = [] {
    // Needs its own node type so that Timeout() answers true, which New would not give it.
    auto n = std::make_shared<SentinelTimeout>();
    n->text = "context deadline exceeded";
    return Error(std::move(n));
  }();
  return e;
}
const Error& ErrEOF() {
  static const Error e = New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = New("unexpected EOF");
  return e;
}

}  // namespace qm::base
