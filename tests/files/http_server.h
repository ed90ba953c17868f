// A minimal real HTTP server and client on loopback for exercising files::HttpRequest
// handlers in tests (Boost.Beast, one thread per connection, one request per connection).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "files/http.h"

namespace testhttp {

using Handler = std::function<void(files::HttpResponse&, const files::HttpRequest&)>;

class Server {
 public:
  explicit Server(Handler h);
  ~Server();
  // "127.0.0.1:port"
  std::string Host() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Sends one request to host ("127.0.0.1:port") and reads the reply (10 s deadline).
Reply Do(const std::string& host, const std::string& method, const std::string& target,
         const std::map<std::string, std::string>& headers, const std::string& body = "");

}  // namespace testhttp
