// File helpers: atomic writes (content to "<path>.tmp" with mode 0600, then renamed over the
// target) and private directories (mode 0700).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// Creates dir and its missing parents with the given mode.
Error MkdirAll(const std::string& dir, unsigned mode = 0700);
// Reads a whole file. A missing file gives an error for which IsNotExist is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& e);
// An error "<op> <path>: <strerror(errnum)>" that remembers errnum.
Error PathError(std::string_view op, const std::string& path, int errnum);
// The errno a PathError carries, or 0.
int ErrnoOf(const Error& e);
// The user's home directory ($HOME, else the password database), or empty.
std::string HomeDir();
// Joins path elements with single slashes.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
