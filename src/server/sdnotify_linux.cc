/*
 * Sends a state text as one Unix datagram to a notification socket, whose address is either passed
 * in or taken from the environment, and hands a failure back as an error.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "server/sdnotify.h"

namespace server {

base::Error Notify(const std::string& address, std::string_view state) {
  if (address.empty()) return {};
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if ((address[0] != '/' && address[0] != '@') || address.size() >= sizeof(sa.sun_path))
    return base::Error::New("notify: unusable NOTIFY_SOCKET \"" + address + "\"");
  std::memcpy(sa.sun_path, address.data(), address.size());
  if (address[0] == '@') sa.sun_path[0] = '\0';
  // The length counts exactly the bytes of the name, because in an abstract name trailing zeros
  // would be part of it: "@abc" gives the offset of sun_path plus 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::PathError("notify: socket", address, errno);
  ssize_t n;
  do {
    n = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  if (n < 0) return base::PathError("notify: send to", address, err);
  if (static_cast<size_t>(n) != state.size())
    return base::Error::New("notify: short send to " + address);
  return {};
}

base::Error NotifyManager(std::string_view state) {
  const char* addr = std::getenv("NOTIFY_SOCKET");
  return Notify(addr ? addr : "", state);
}

}  // namespace server
