// The kernel's device events (uevents), as udev receives them: one socket
// that becomes readable whenever a device is added, bound to a driver,
// changed or removed anywhere in the system.
#pragma once

#include "error.h"

#include <chrono>

class DeviceEvents {
public:
    // Subscribes to the kernel's uevents. A failure reads
    // "uevent socket: <system text>".
    static Result<DeviceEvents> open();

    DeviceEvents(DeviceEvents&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DeviceEvents& operator=(DeviceEvents&&) = delete;
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;
    ~DeviceEvents();

    // Waits until at least one event has come or the deadline has passed,
    // and discards what has come: the caller looks at the system itself.
    // False once the deadline has passed.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    explicit DeviceEvents(int fd) : fd_(fd) {}
    int fd_;
};
