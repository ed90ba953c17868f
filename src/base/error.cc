/*
 * Builds the chain of causes behind Error: New makes a link that holds only text, while Wrap makes
 * one that also holds its cause, which Is reaches through Unwrap.
 */
#include "base/error.h"

namespace base {
namespace {

class TextError final : public ErrorInfo {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorInfo {
 public:
  WrapError(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  // An empty cause is reported as nullptr, so a walk along the chain ends here.
  const Error* Unwrap() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string msg_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const TextError>(std::move(message)));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const WrapError>(std::move(message), std::move(cause)));
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  // The text must be complete before cause is moved away in the last statement.
  std::string m(prefix);
  m += cause.Message();
  return Wrap(std::move(m), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // An empty target means success, so it matches only an empty err.
  if (!target) return !err;
  const Error* e = &err;
  while (e && *e) {
    if (*e == target) return true;
    e = e->info()->Unwrap();
  }
  return false;
}

}  // namespace base
