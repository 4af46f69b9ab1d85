// The -notify flag set of the commands that deliver a board's events: the
// command line parsed into the delivery's options, each flag to its own
// field, -notify-arg in its order; the flags that need -notify refused
// without it; and the deliverer opened from them, or refused as
// openDeliverer refuses it (status 2), with no secret in the message.
#include "cases.h"
#include "cli/notify_flags.h"
#include "image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

using testing_support::PrintTo;

// The flags parsed from args, as a command's line parses them.
NotifyFlags parsed(const std::vector<std::string>& args)
{
    NotifyFlags flags;
    const std::vector<FlagSpec> specs = flags.specs();
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    const ParsedArgs result = parseArgs(argv, specs);
    EXPECT_EQ(result.outcome, ParsedArgs::Outcome::Ok) << result.error;
    EXPECT_TRUE(result.positional.empty());
    return flags;
}

std::vector<std::string> placed(std::vector<std::string> args, const std::string& dir)
{
    for (std::string& arg : args)
        arg = withPlaceholder(arg, "{dir}", dir);
    return args;
}

TEST(NotifyFlags, WithoutNotifyNothingIsDelivered)
{
    const NotifyFlags flags = parsed({});
    const auto options = flags.options();
    ASSERT_TRUE(options);
    EXPECT_FALSE(options.value());
    const auto deliverer = flags.open();
    ASSERT_TRUE(deliverer);
    EXPECT_EQ(deliverer.value(), nullptr);
}

TEST(NotifyFlags, EachFlagReachesItsOption)
{
    const NotifyFlags flags =
        parsed({"-notify", "https://mes.factory/api", "-notify-ca", "ca.pem", "-notify-token-file",
                "token", "-notify-secret-file=secret", "-notify-arg", "-v", "--notify-arg",
                "two words", "-notify-arg", "-v"});
    const auto options = flags.options();
    ASSERT_TRUE(options) << options.error().message();
    ASSERT_TRUE(options.value());
    const DeliveryOptions& made = *options.value();
    EXPECT_EQ(made.destination, "https://mes.factory/api");
    EXPECT_EQ(made.caFile, "ca.pem");
    EXPECT_EQ(made.tokenFile, "token");
    EXPECT_EQ(made.secretFile, "secret");
    EXPECT_EQ(made.args, (std::vector<std::string>{"-v", "two words", "-v"}));
    // A try's bounds are the deliverer's own.
    EXPECT_EQ(made.connectTimeout, kConnectTimeout);
    EXPECT_EQ(made.timeLimit, kTryTimeLimit);
}

TEST(NotifyFlags, OpensTheDelivererTheFlagsName)
{
    TempDir dir;
    const std::string program = dir.write("send", "#!/bin/sh\nexit 0\n", 0755);
    const auto exec = parsed({"-notify", "exec:" + program, "-notify-arg", "a"}).open();
    ASSERT_TRUE(exec) << exec.error().message();
    EXPECT_EQ(exec.value()->name(), "exec:" + program);

    dir.write("token", "hidden-token\n");
    dir.write("secret", "whsec_hiddenSigningKey01hidden\n");
    const auto http =
        parsed(placed({"-notify", "http://station:hidden@mes.factory:8080/api?key=hidden",
                       "-notify-token-file", "{dir}/token", "-notify-secret-file", "{dir}/secret"},
                      dir.path()))
            .open();
    ASSERT_TRUE(http) << http.error().message();
    EXPECT_EQ(http.value()->name(), "http://mes.factory:8080/api");
}

struct RefusedCase {
    std::string name;
    std::vector<std::string> args; // "{dir}": the test's directory
    std::string message;
};

class NotifyFlagsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NotifyFlagsRefused, RefusesAtTheStartWithTheReason)
{
    const RefusedCase& c = GetParam();
    TempDir dir;
    dir.write("plain", "#!/bin/sh\n", 0644);
    dir.write("raw-secret", "hiddenSigningKey01hidden\n");
    dir.write("empty-token", "\nhidden\n");
    const auto opened = parsed(placed(c.args, dir.path())).open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), withPlaceholder(c.message, "{dir}", dir.path()));
    EXPECT_TRUE(isRefusal(opened.error()));
    EXPECT_EQ(opened.error().message().find("hidden"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, NotifyFlagsRefused,
    ::testing::Values(
        RefusedCase{"ArgumentWithoutNotify",
                    {"-notify-arg", "-v"},
                    "-notify-arg is for -notify, which is not given"},
        RefusedCase{"CaWithoutNotify",
                    {"-notify-ca", "{dir}/ca.pem"},
                    "-notify-ca is for -notify, which is not given"},
        RefusedCase{"TokenWithoutNotify",
                    {"-notify-token-file", "{dir}/empty-token"},
                    "-notify-token-file is for -notify, which is not given"},
        RefusedCase{"SecretWithoutNotify",
                    {"-notify-secret-file", "{dir}/raw-secret"},
                    "-notify-secret-file is for -notify, which is not given"},
        RefusedCase{"UnknownScheme",
                    {"-notify", "ftp://station:hidden@mes/x"},
                    "-notify: unknown scheme ftp:// (a destination is https://URL, http://URL or "
                    "exec:PATH)"},
        RefusedCase{
            "NoHost", {"-notify", "https:///api"}, "-notify: the https:// URL names no host"},
        RefusedCase{"ProgramMissing",
                    {"-notify", "exec:{dir}/missing"},
                    "-notify exec:{dir}/missing: no such file or directory"},
        RefusedCase{"ProgramNotExecutable",
                    {"-notify", "exec:{dir}/plain"},
                    "-notify exec:{dir}/plain: not executable"},
        RefusedCase{"TokenUnreadable",
                    {"-notify", "https://mes/api", "-notify-token-file", "{dir}/missing"},
                    "-notify-token-file: open {dir}/missing: no such file or directory"},
        RefusedCase{"TokenEmpty",
                    {"-notify", "https://mes/api", "-notify-token-file", "{dir}/empty-token"},
                    "-notify-token-file {dir}/empty-token: the first line is empty"},
        RefusedCase{"BadSecret",
                    {"-notify", "https://mes/api", "-notify-secret-file", "{dir}/raw-secret"},
                    "-notify-secret-file {dir}/raw-secret: not a secret (whsec_ and the key in "
                    "base64)"},
        RefusedCase{"CaUnreadable",
                    {"-notify", "https://mes/api", "-notify-ca", "{dir}/missing.pem"},
                    "-notify-ca: open {dir}/missing.pem: no such file or directory"},
        RefusedCase{"ArgumentForAUrl",
                    {"-notify", "https://mes/api", "-notify-arg", "-v"},
                    "-notify-arg is for an exec: destination"}),
    caseName<RefusedCase>);

} // namespace
