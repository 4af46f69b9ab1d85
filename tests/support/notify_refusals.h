// The -notify input every command that delivers refuses at its start, with
// status 2 and its message: a table the end-to-end tests of each command
// run against it.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct NotifyRefusal {
    std::string name;
    std::vector<std::string> args;
    std::string err; // standard error, whole
};

// dir: a directory of the test's (a token file that is a directory, a
// program that is missing there).
inline std::vector<NotifyRefusal> notifyRefusals(const std::string& dir)
{
    return {
        {"UnknownScheme",
         {"-notify", "ftp://mes/"},
         "Error: -notify: unknown scheme ftp:// (a destination is https://URL, http://URL or "
         "exec:PATH)\n"},
        {"NoHost",
         {"-notify", "http:///events"},
         "Error: -notify: the http:// URL names no host\n"},
        {"UnreadableToken",
         {"-notify", "http://127.0.0.1:9/", "-notify-token-file", dir},
         "Error: -notify-token-file: read " + dir + ": is a directory\n"},
        {"MissingProgram",
         {"-notify", "exec:" + dir + "/missing"},
         "Error: -notify exec:" + dir + "/missing: no such file or directory\n"},
        {"ArgWithoutNotify",
         {"-notify-arg", "x"},
         "Error: -notify-arg is for -notify, which is not given\n"},
    };
}

} // namespace testing_support
