// Linux sources of the machine fingerprint: systemd's machine ID (readable by everyone, the
// same for the life of an installation, renewed when one is properly cloned), the DMI product
// UUID (readable only by root on most systems) and the hardware addresses of the network
// interfaces (which change when an adapter or a dock comes or goes: the last resort).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <cerrno>

#include "base/fs.h"
#include "identity/machine.h"

namespace identity {

MachineSources readMachineSources() {
  MachineSources src;
  if (auto r = base::ReadFile("/etc/machine-id"); r.ok()) src.machineID = std::move(r.value());
  if (auto r = base::ReadFile("/sys/class/dmi/id/product_uuid"); r.ok()) {
    src.productUUID = std::move(r.value());
  } else {
    int e = base::ErrnoOf(r.error());
    src.productUUIDHidden = e == EACCES || e == EPERM;
  }
  src.interfacesListed = listInterfaces(src.interfaces);
  return src;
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
