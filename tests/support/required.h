// Tools and servers that some tests need and a developer's machine may
// lack: in CI (CI set), or with the tool's own variable set, a missing one
// fails the test; elsewhere it skips the test with the reason.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>

namespace testing_support {

inline bool requiredHere(const char* variable)
{
    for (const char* name : {"CI", variable}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace testing_support

// In a test: ends it for want of what reason names, skipped, or failed
// where variable (or CI) requires it.
#define IDPLATE_SKIP_UNLESS_REQUIRED(variable, reason)                                             \
    do {                                                                                           \
        if (::testing_support::requiredHere(variable))                                             \
            FAIL() << "required here (CI or " << (variable) << "): " << (reason);                  \
        GTEST_SKIP() << (reason);                                                                  \
    } while (false)
