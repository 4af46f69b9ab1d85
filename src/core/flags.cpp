#include "flags.h"

ParsedArgs parseArgs(std::span<const char* const> args, std::span<const FlagSpec> flags)
{
    ParsedArgs parsed;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) { // "--" ends the options and is consumed
                ++i;
                break;
            }
        }
        if (name[0] == '-' || name[0] == '=') {
            parsed.outcome = ParsedArgs::Outcome::Error;
            parsed.error = "bad flag syntax: " + std::string(arg);
            return parsed;
        }
        ++i;

        bool hasValue = false;
        std::string_view value;
        if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        const FlagSpec* flag = nullptr;
        for (const FlagSpec& f : flags)
            if (f.name == name)
                flag = &f;
        if (!flag) {
            if (name == "help" || name == "h") {
                parsed.outcome = ParsedArgs::Outcome::Help;
                return parsed;
            }
            parsed.outcome = ParsedArgs::Outcome::Error;
            parsed.error = "flag provided but not defined: -" + std::string(name);
            return parsed;
        }
        if (flag->set) {
            if (hasValue && value != "true" && value != "false") {
                parsed.outcome = ParsedArgs::Outcome::Error;
                parsed.error = "invalid boolean value \"" + std::string(value) + "\" for -" +
                               std::string(name);
                return parsed;
            }
            *flag->set = !hasValue || value == "true";
            continue;
        }
        // The value may be the next argument, whatever it looks like.
        if (!hasValue && i < args.size()) {
            value = args[i++];
            hasValue = true;
        }
        if (!hasValue) {
            parsed.outcome = ParsedArgs::Outcome::Error;
            parsed.error = "flag needs an argument: -" + std::string(name);
            return parsed;
        }
        if (flag->values)
            flag->values->emplace_back(value);
        else
            *flag->value = value;
    }
    parsed.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return parsed;
}
