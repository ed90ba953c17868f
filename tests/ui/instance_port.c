/* Preloaded into the second Corvane of a two-instance browser test: both copies run in one
 * network namespace (their WebRTC must meet over loopback), where the fixed single-instance
 * port can only be held once. This moves that one bind to CORVANE_TEST_INSTANCE_PORT; every
 * other bind goes through unchanged, and the program itself keeps its fixed endpoint. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* sa, socklen_t len) {
  static int (*real_bind)(int, const struct sockaddr*, socklen_t);
  if (!real_bind) real_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  const char* to = getenv("CORVANE_TEST_INSTANCE_PORT");
  if (to && sa && sa->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in)) {
    struct sockaddr_in in;
    memcpy(&in, sa, sizeof in);
    if (ntohs(in.sin_port) == 21119) {
      in.sin_port = htons((unsigned short)atoi(to));
      return real_bind(fd, (const struct sockaddr*)&in, sizeof in);
    }
  }
  return real_bind(fd, sa, len);
}
