// The viewer's save service as the viewer page calls it: each record is one request,
// "METHOD /op?query" on the first line and the body after it. In the query "@ID" stands for
// the id of the last save begun and "@ROOT" for the folder. Files go to a fresh folder; one file there is offered.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "files/saver.h"
#include "sandbox.h"
#include "split.h"

namespace {

class Response : public files::HttpResponse {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  base::Error WriteHeader(int) override { return {}; }
  base::Error Write(std::string_view d) override {
    body.append(d);
    return {};
  }
  std::string body;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Sandbox box;
  std::string offered = box.root() + "/offered.bin";
  std::ofstream(offered) << std::string(5000, 'o');

  files::User user = box.User();
  files::Saver saver([user] { return base::Result<files::User>(user); });
  saver.SetReveal([](const std::string&) { return base::Error(); });
  saver.SetOnClipboardFiles([](const std::vector<std::string>&) { return base::Error(); });
  saver.Offer({offered});

  std::string last_id;
  for (auto r : fuzz::Split(data, size)) {
    size_t nl = r.find('\n');
    std::string_view line = r.substr(0, nl);
    std::string body(nl == std::string_view::npos ? std::string_view() : r.substr(nl + 1));
    size_t sp = line.find(' ');
    files::HttpRequest req;
    req.method = std::string(line.substr(0, sp));
    std::string target(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
    for (size_t at; (at = target.find("@ID")) != std::string::npos;)
      target.replace(at, 3, last_id);
    for (size_t at; (at = target.find("@ROOT")) != std::string::npos;)
      target.replace(at, 5, box.root());
    size_t q = target.find('?');
    req.path = files::UrlDecode(target.substr(0, q), false);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.headers = {{"X-Corvane", "1"}, {"Host", "127.0.0.1:1"}};
    size_t offset = 0;
    req.body = [&body, &offset](std::span<char> buf) -> base::Result<size_t> {
      size_t n = std::min(buf.size(), body.size() - offset);
      std::copy_n(body.data() + offset, n, buf.data());
      offset += n;
      return n;
    };
    Response w;
    saver.ServeHTTP(w, req);
    if (req.path == "/begin") {
      if (auto j = base::ParseJson(w.body); j.ok() && j->is_object())
        last_id = base::GetString(*j, "id").value_or(last_id);
    }
  }
  saver.Close();
  return 0;
}
