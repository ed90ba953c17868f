// A build without the signaling client: the connection context only reports "off".
#include "service/internal.h"

namespace service {

void Service::run(const base::Context& ctx, service::Settings) {
  changed();
  ctx.WaitDone();
  setServer(nullptr, "off", "");
}

void Service::closeSession(const std::shared_ptr<sig::Session>&) {}

}  // namespace service
