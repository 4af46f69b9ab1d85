// The usages made from idplate-factory's table of commands: the program's
// lists each command's synopsis under its name, its later lines aligned
// with its first; a command's lists its flags after its help, each
// description's lines indented alike, and the ledger's flags last.
#include "cli/command.h"

#include <gtest/gtest.h>

namespace {

int noRun(const Command&, int, const char* const*)
{
    return 0;
}

constexpr FlagHelp kFlags[] = {
    {"-serial SERIAL", "The board"},
    {"-overwrite", "Give a new identity\nto a chip"},
};
constexpr Command kShort = {
    "pools", "-ledger L", "Usage: idplate-factory pools -ledger L", {}, noRun};
constexpr Command kLong = {"add-pool", "-ledger L [-serial SERIAL]\n[-overwrite] RANGE",
                           "Usage: idplate-factory add-pool RANGE\n\nAdds a pool.", kFlags, noRun};

TEST(FactoryUsage, ListsEachCommandUnderItsName)
{
    constexpr const Command* commands[] = {&kShort, &kLong};
    const std::string usage = programUsage(commands);
    EXPECT_NE(usage.find("\nCommands:\n"
                         "  pools     -ledger L\n"
                         "  add-pool  -ledger L [-serial SERIAL]\n"
                         "            [-overwrite] RANGE\n"
                         "\nEvery command takes -ledger-timeout SECONDS"),
              std::string::npos)
        << usage;
    EXPECT_TRUE(usage.starts_with("Usage: idplate-factory COMMAND [flags] [ARGUMENT]\n\n"))
        << usage;
    EXPECT_TRUE(usage.ends_with("Exit status: 0 done, 1 failed, 2 refused.\n")) << usage;
}

TEST(FactoryUsage, ACommandsFlagsThenTheLedgers)
{
    EXPECT_EQ(
        commandUsage(kLong),
        "Usage: idplate-factory add-pool RANGE\n\nAdds a pool.\n\nFlags:\n"
        "  -serial SERIAL\n    \tThe board\n"
        "  -overwrite\n    \tGive a new identity\n    \tto a chip\n"
        "  -ledger L\n    \tThe ledger: an SQLite file, a postgresql:// URI or libpq's "
        "key=value\n    \tsettings (default $IDPLATE_LEDGER)\n"
        "  -ledger-timeout SECONDS\n    \tHow long to wait for other stations (default 10)\n");
    EXPECT_EQ(commandUsage(kShort).substr(0, 50),
              "Usage: idplate-factory pools -ledger L\n\nFlags:\n  -");
}

} // namespace
