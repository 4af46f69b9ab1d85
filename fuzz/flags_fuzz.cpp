// The command line on arbitrary argument vectors.
//
// The input is split at zero bytes into arguments (an argument can hold any
// byte but zero). parseArgs must end in one of its outcomes - options
// accepted with the positional rest, a help request, or one of the three
// reports - exactly as a straightforward reading of the option rules gives.
#include "expect.h"
#include "flags.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using fuzz_expect::check;

namespace {

// What a run parses: the positional rest and the two options' last values.
struct Parsed {
    ParsedArgs args;
    std::string sysfsPath;
    std::string output;
};

// Two options, one of them a single letter, as the project's programs have.
Parsed reference(const std::vector<std::string>& args)
{
    Parsed p;
    ParsedArgs& r = p.args;
    std::size_t i = 0;
    auto report = [&](std::string message) {
        r.outcome = ParsedArgs::Outcome::Error;
        r.error = std::move(message);
        return p;
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::string rest = arg.substr(arg[1] == '-' ? 2 : 1);
        if (rest.empty() || rest[0] == '-' || rest[0] == '=')
            return report("bad flag syntax: " + arg);
        std::string name = rest;
        bool hasValue = false;
        std::string value;
        const std::size_t eq = rest.find('=', 1);
        if (eq != std::string::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
            hasValue = true;
        }
        if (name != "sysfs-path" && name != "o") {
            if (name == "help" || name == "h") {
                r.outcome = ParsedArgs::Outcome::Help;
                return p;
            }
            return report("flag provided but not defined: -" + name);
        }
        if (!hasValue) {
            if (i + 1 >= args.size())
                return report("flag needs an argument: -" + name);
            value = args[++i];
        }
        (name == "o" ? p.output : p.sysfsPath) = value;
    }
    r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        args.push_back(current);

    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    Parsed parsed;
    const FlagSpec flags[] = {{"sysfs-path", &parsed.sysfsPath}, {"o", &parsed.output}};
    parsed.args = parseArgs(std::span<const char* const>(argv.data(), argv.size()), flags);
    const ParsedArgs& got = parsed.args;
    const Parsed expected = reference(args);
    const ParsedArgs& want = expected.args;

    check(got.outcome == want.outcome, "outcome differs", got.error + " | " + want.error);
    check(got.error == want.error, "report differs", got.error + " | " + want.error);
    if (got.outcome == ParsedArgs::Outcome::Ok) {
        check(parsed.sysfsPath == expected.sysfsPath, "sysfs-path value differs", parsed.sysfsPath);
        check(parsed.output == expected.output, "o value differs", parsed.output);
        check(got.positional == want.positional, "positional arguments differ");
    } else {
        // Parsing stops at a report or a help request: nothing is left over.
        check(got.positional.empty(), "positional arguments after a stop");
        check((got.outcome == ParsedArgs::Outcome::Error) == !got.error.empty(),
              "error text and outcome disagree", got.error);
    }
    return 0;
}
