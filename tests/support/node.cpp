/*
 * Builds run options that preload the fault shim and hand it its faults as environment variables.
 */
#include "node.h"

namespace testing_support {

bool haveFaultShim()
{
#ifdef IDPLATE_FAULT_SHIM
    return true;
#else
    return false;
#endif
}

RunOptions withFaultShim(const Faults& faults, RunOptions options)
{
#ifdef IDPLATE_FAULT_SHIM
    options.env.emplace_back("LD_PRELOAD", stagedCopy(IDPLATE_FAULT_SHIM));
#endif
    // Added even in a build without the shim, where only the preload is left out.
    options.env.insert(options.env.end(), faults.begin(), faults.end());
    return options;
}

RunOptions onNode(const std::string& path, Faults faults, RunOptions options)
{
    faults.insert(faults.begin(), {{"IDPLATE_FAULT_PATH", path}, {"IDPLATE_FAULT_SYSFS", "1"}});
    return withFaultShim(faults, std::move(options));
}

} // namespace testing_support
