#include "netif.h"

#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Any socket carries the interface ioctls: what its family does not know
// goes to the network devices. A Unix datagram socket needs no peer and no
// network protocol, so the service's sandbox allows no other family.
Descriptor interfaceSocket()
{
    return Descriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

} // namespace

Result<std::string> interfaceName(unsigned index)
{
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(index);
    const Descriptor socket = interfaceSocket();
    if (socket.get() < 0) {
        const int err = errno;
        return Error("socket: " + errnoText(err), err);
    }
    if (::ioctl(socket.get(), SIOCGIFNAME, &request) != 0) {
        const int err = errno;
        return Error(errnoText(err), err);
    }
    return std::string(request.ifr_name, ::strnlen(request.ifr_name, sizeof request.ifr_name));
}

std::optional<Error> setHardwareAddress(const std::string& interface,
                                        const std::array<std::uint8_t, 6>& mac)
{
    ifreq request{};
    if (interface.size() >= sizeof request.ifr_name)
        return Error(errnoText(EINVAL), EINVAL);
    std::memcpy(request.ifr_name, interface.data(), interface.size());
    // The kernel refuses an address whose family is not the device's type.
    request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(request.ifr_hwaddr.sa_data, mac.data(), mac.size());

    const Descriptor socket = interfaceSocket();
    if (socket.get() < 0) {
        const int err = errno;
        return Error("socket: " + errnoText(err), err);
    }
    if (::ioctl(socket.get(), SIOCSIFHWADDR, &request) != 0) {
        const int err = errno;
        return Error(errnoText(err), err);
    }
    return std::nullopt;
}
