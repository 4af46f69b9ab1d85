// Table-driven tests: each case is a struct whose name member names the
// test. A file brings PrintTo into its own namespace with
// `using testing_support::PrintTo;` so that failure output and test
// listings name the case instead of dumping it.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

namespace testing_support {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// text with every placeholder in it ("{dir}") replaced by value.
inline std::string withPlaceholder(std::string text, std::string_view placeholder,
                                   const std::string& value)
{
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

} // namespace testing_support
