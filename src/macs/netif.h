// Network interfaces, through the kernel's socket ioctls.
#pragma once

#include "error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The current name of the network interface with the kernel's index index
// (its ifindex, which a rename does not change). Fails with the system's
// description, "no such device" for an index no interface has.
Result<std::string> interfaceName(unsigned index);

// Gives the Ethernet interface named interface the hardware address mac.
// Fails with the system's description: "no such device" for a missing
// interface, "invalid argument" for one that is not Ethernet, "device or
// resource busy" for a driver that takes no new address while it is up,
// "cannot assign requested address" for a multicast or all-zero address.
std::optional<Error> setHardwareAddress(const std::string& interface,
                                        const std::array<std::uint8_t, 6>& mac);
