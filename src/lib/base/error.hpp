// Error values: an immutable chain of causes with identity tests, in the manner of
// Go's errors package. A default-constructed Error means "no error". Every fallible
// function returns Result<T> (a value or an Error); nothing throws across modules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.hpp"

namespace qm::base {

class Error;

// One link of an error chain. Kinds derive from it; As<Kind>() finds them.
struct ErrorNode {
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  // The wrapped causes: none, one (a wrap) or several (a join, or a format with two %w).
  virtual std::vector<Error> Causes() const;
  // Whether this error reports itself as a time-out.
  virtual bool Timeout() const { return false; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> n) : n_(std::move(n)) {}

  explicit operator bool() const { return n_ != nullptr; }
  std::string Text() const { return n_ ? n_->Text() : std::string(); }
  std::vector<Error> Causes() const;
  bool Timeout() const { return n_ && n_->Timeout(); }
  const ErrorNode* Node() const { return n_.get(); }

  // Identity, not text: two errors.New("x") differ.
  friend bool operator==(const Error& a, const Error& b) { return a.n_ == b.n_; }

 private:
  std::shared_ptr<const ErrorNode> n_;
};

template <class T> using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> Fail(Error e) { return unexpected<Error>(std::move(e)); }

// errors.New: a fresh error with its own identity (sentinels are made this way).
Error New(std::string text);
// An error with the given text that wraps the causes (what a %w format makes).
Error Wrap(std::string text, std::vector<Error> causes);
// errors.Join: texts on separate lines; nil errors are dropped; nil if all are.
Error Join(std::vector<Error> errs);

// errors.Is: walks the chain depth first.
bool Is(const Error& e, const Error& target);

// errors.As: the first node of kind T in the chain, or null.
template <class T>
const T* As(const Error& e);

// Common kinds.
struct TextError : ErrorNode {
  std::string text;
  std::string Text() const override { return text; }
};

struct WrapError : ErrorNode {
  std::string text;
  std::vector<Error> causes;
  std::string Text() const override { return text; }
  std::vector<Error> Causes() const override { return causes; }
};

// A system error number (Go's syscall.Errno), with Go's lower-case texts.
struct ErrnoError : ErrorNode {
  int code = 0;
  std::string Text() const override;
  bool Timeout() const override;
};
Error Errno(int code);
// The errno anywhere in the chain, or 0.
int ErrnoOf(const Error& e);
bool HasErrno(const Error& e, int code);

// A failed file operation: "open /x: no such file or directory".
struct PathError : ErrorNode {
  std::string op, path;
  Error err;
  std::string Text() const override { return op + " " + path + ": " + err.Text(); }
  std::vector<Error> Causes() const override { return {err}; }
  bool Timeout() const override { return err.Timeout(); }
};
Error PathErr(std::string op, std::string path, int code);
Error PathErr(std::string op, std::string path, Error err);

// A program that could not be started because it is not on PATH.
struct NotFoundError : ErrorNode {
  std::string name;
  std::string Text() const override;
};

// A failed request to a URL: `Get "http://x/": cause`.
struct URLError : ErrorNode {
  std::string op, url;
  Error err;
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {err}; }
  bool Timeout() const override { return err.Timeout(); }
};

// A program that ended badly: "exit status 2" or "signal: killed".
struct ExitError : ErrorNode {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string Text() const override;
};

// JSON that does not parse, or a value of the wrong type for its field.
struct JSONSyntaxError : ErrorNode {
  std::string msg;
  std::string Text() const override { return msg; }
};
struct JSONTypeError : ErrorNode {
  std::string value, field, type;
  std::string Text() const override;
};

// A coded error for the client: the code names the kind, the message is the
// sentence for the user. Reads as "code: message".
struct CodedError : ErrorNode {
  std::string code, message, detail, reason;
  std::string Text() const override { return code + ": " + message; }
};
Error Coded(std::string code, std::string message, std::string detail = {}, std::string reason = {});

// The context errors, with Go's texts (sentences elsewhere quote them).
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// ---- implementation of As ----
template <class T>
const T* As(const Error& e) {
  if (!e) return nullptr;
  if (auto* t = dynamic_cast<const T*>(e.Node())) return t;
  for (const auto& c : e.Causes())
    if (auto* t = As<T>(c)) return t;
  return nullptr;
}

}  // namespace qm::base

namespace qm {
using base::Error;
using base::Result;
using base::Status;
using base::Fail;
}  // namespace qm
