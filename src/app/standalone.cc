// The seams between the entry and what it runs: today the window shows a page served from
// loopback by PageServer; the service and control server take its place once they exist.
#include "app/app.h"
#include "app/page_server.h"

namespace app {

void RunApp(App& app) {
  auto url = StartStandalone(app);
  if (!url) Fatal(url.error());
  RunWindow(app, *url);
}

base::Result<std::string> StartStandalone(App& app) {
  auto page = PageServer::Start(app.log);
  if (!page) return page.error();
  std::string url = (*page)->URL();
  std::lock_guard<std::mutex> lk(app.mu);
  app.page = std::move(*page);
  return url;
}

void StopStandalone(App& app) {
  std::shared_ptr<PageServer> page;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    page = std::move(app.page);
  }
  if (page) page->Close();
}

}  // namespace app
