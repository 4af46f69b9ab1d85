#include "uevents.h"

#include <cerrno>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The multicast group of the events as the kernel sends them; udev
// re-sends them on group 2 once its rules have run.
constexpr unsigned kKernelGroup = 1;

} // namespace

Result<DeviceEvents> DeviceEvents::open()
{
    const int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        const int err = errno;
        return Error("uevent socket: " + errnoText(err), err);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        return Error("uevent socket: " + errnoText(err), err);
    }
    return DeviceEvents(fd);
}

DeviceEvents::~DeviceEvents()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DeviceEvents::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd events{fd_, POLLIN, 0};
        const int ready = ::poll(&events, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        // Every queued event goes; an overrun (ENOBUFS) means more came
        // than the buffer holds, which calls for a look all the same.
        char buf[8192];
        while (::recv(fd_, buf, sizeof buf, 0) >= 0 || errno == EINTR || errno == ENOBUFS) {}
        return true;
    }
}
