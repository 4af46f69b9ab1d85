// A loop device over a file of the test's own: a real block device, which
// says its size as an EEPROM's node does, for the programs that must not
// write an image past the end of their target.
#pragma once

#include "image.h"

#include <string>
#include <unistd.h>

namespace testing_support {

// A loop device over a file of its own of size bytes, filled with 0xA5.
// Detached when the object goes, or when the test dies, as the last
// descriptor closes. A block device's size is a whole number of 512-byte
// sectors: 512 is the smallest that is not empty.
class LoopDevice {
public:
    LoopDevice(const TempDir& dir, std::size_t size);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Why there is no device; empty when there is one.
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string why_;
};

// Whether a missing loop device fails the test instead of skipping it: in
// CI (CI set), where the runner is root.
bool loopDeviceRequired();

} // namespace testing_support

// In a test: ends it when there is no device, skipped with the reason
// (only root may attach one), or failed where one is required.
#define IDPLATE_NEED_LOOP_DEVICE(device)                                                           \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "a loop device needs root";                                            \
        if (!(device).why().empty()) {                                                             \
            if (::testing_support::loopDeviceRequired())                                           \
                FAIL() << (device).why();                                                          \
            GTEST_SKIP() << (device).why();                                                        \
        }                                                                                          \
    } while (false)
