// Straight to the tests' receiver, whatever proxy the environment names
// (libcurl honours http_proxy and the like, as the station does). A test
// program that includes this header sets no_proxy before its first test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

class NoProxy : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("no_proxy", "*", 1); }
};

// One registration per test program, however many of its files include it.
[[maybe_unused]] inline const auto* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxy);

} // namespace testing_support
