// Linux sources of the machine fingerprint: the DMI product UUID (readable by root on most
// systems) and the hardware addresses of the network interfaces.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/fs.h"
#include "identity/machine.h"

namespace identity {

std::string platformUUID() {
  auto r = base::ReadFile("/sys/class/dmi/id/product_uuid");
  if (!r.ok()) return {};
  return std::move(r.value());
}

bool listInterfaces(std::vector<NetInterface>& out) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // AF_PACKET entries carry the link-layer address; there is one per interface, up or down.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    NetInterface ifc;
    ifc.name = a->ifa_name ? a->ifa_name : "";
    ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    ifc.hardware.assign(reinterpret_cast<const char*>(ll->sll_addr), n);
    out.push_back(std::move(ifc));
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace identity
