// Tables of test cases: each case a struct with a name, which names the
// case in test listings and in failure output instead of a byte dump.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace testing_support {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// Found by argument-dependent lookup where a test file says
// "using testing_support::PrintTo;" in the namespace of its cases.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace testing_support
