// An EEPROM node for the factory's tests: a file of the test's own that
// the fault shim (tests/faults/shim.c) makes the station take for a sysfs
// attribute, written in place with its size the chip's, and the shim's
// faults of a node on top (a write that fails, one the chip does not keep,
// a byte flipped). The shim exists only for native, dynamic builds; the
// cases that need it are skipped elsewhere.
#pragma once

#include "runner.h"

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Faults = std::vector<std::pair<std::string, std::string>>;

// Whether this build has the shim.
bool haveFaultShim();

// options with the shim preloaded, its faults added
// ({"IDPLATE_FAULT_WRITE", "ENOSPC"}).
RunOptions withFaultShim(const Faults& faults, RunOptions options = {});

// The same with path the node: taken for an EEPROM node (sysfs).
RunOptions onNode(const std::string& path, Faults faults = {}, RunOptions options = {});

} // namespace testing_support

// In a test: ends it, skipped, where the build has no shim.
#define IDPLATE_NEED_FAULT_SHIM()                                                                  \
    do {                                                                                           \
        if (!::testing_support::haveFaultShim())                                                   \
            GTEST_SKIP() << "the fault shim needs a native, dynamic build";                        \
    } while (false)
