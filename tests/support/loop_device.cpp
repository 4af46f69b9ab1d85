/*
 * Attaches a freshly written backing file to a free loop device and holds its descriptor open for
 * as long as the object lives. A failed step leaves its reason in why_, which also ends the search
 * for a device, and the destructor detaches only when a descriptor was kept.
 */
#include "loop_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace testing_support {

LoopDevice::LoopDevice(const TempDir& dir, std::size_t size)
{
    const std::string backing = dir.write("backing.img", std::string(size, '\xA5'));
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why_ = std::string("/dev/loop-control: ") + std::strerror(errno);
        return;
    }
    const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    // Another test may take the free device between the two calls: then
    // the next one.
    for (int attempt = 0; attempt < 20 && fd_ < 0 && why_.empty(); ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why_ = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        path_ = "/dev/loop" + std::to_string(number);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            why_ = path_ + ": " + std::strerror(errno);
            break;
        }
        if (::ioctl(fd_, LOOP_SET_FD, file) == 0) {
            loop_info64 info{};
            // LOOP_SET_FD alone would leave the device attached after a killed test; with this
            // flag the kernel detaches it at the last close.
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            ::ioctl(fd_, LOOP_SET_STATUS64, &info);
            break;
        }
        if (errno != EBUSY)
            why_ = "attach " + backing + " to " + path_ + ": " + std::strerror(errno);
        ::close(fd_);
        // Back to -1, so that the loop tries again and the destructor leaves the closed descriptor
        // alone.
        fd_ = -1;
    }
    ::close(file);
    ::close(control);
}

LoopDevice::~LoopDevice()
{
    if (fd_ >= 0) {
        ::ioctl(fd_, LOOP_CLR_FD);
        ::close(fd_);
    }
}

bool loopDeviceRequired()
{
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

} // namespace testing_support
