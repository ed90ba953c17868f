// Errors as values. An Error is either empty (success) or points at an immutable chain of
// causes, so wrapping keeps the original recognisable: Is() finds a sentinel anywhere in
// the chain and As<T>() finds an error of a given kind (for example a signaling error with
// its code) however deeply it was wrapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error;

// The behaviour behind an Error. Packages derive from it for errors that carry data.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* Unwrap() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // A plain error with this text (like a sentinel made once and compared by identity).
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause` (the %w form). The caller
  // writes the cause's text into `message` where the format puts it.
  static Error Wrap(std::string message, Error cause);
  // The common "<prefix><cause text>" wrapping, e.g. Wrapf("update: ", err).
  static Error Prefix(std::string_view prefix, Error cause);

  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }
  std::string Message() const { return info_ ? info_->Message() : std::string(); }
  const ErrorInfo* info() const { return info_.get(); }

  // Identity comparison: the same error value (sentinel), not equal text.
  bool operator==(const Error& o) const { return info_ == o.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

// Whether `target` (a sentinel) is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

// The first error in the chain of kind T (derived from ErrorInfo), or nullptr.
template <class T>
const T* As(const Error& err) {
  const Error* e = &err;
  while (e && *e) {
    if (auto* t = dynamic_cast<const T*>(e->info())) return t;
    e = e->info()->Unwrap();
  }
  return nullptr;
}

// Makes an Error of a derived kind: MakeError<SigError>(code, reason).
template <class T, class... A>
Error MakeError(A&&... a) {
  return Error(std::make_shared<const T>(std::forward<A>(a)...));
}

}  // namespace base
