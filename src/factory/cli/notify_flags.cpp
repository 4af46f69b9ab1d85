/*
 * Binds the -notify flags of a command line to the members of a NotifyFlags, and turns what was
 * parsed into delivery options or an opened deliverer. A command calls specs() first, lets its
 * CommandLine fill the members through the pointers, and only then asks options() or open(). The
 * object must therefore stay where it is from specs() until the parse is done.
 */
#include "cli/notify_flags.h"

#include <utility>

std::vector<FlagSpec> NotifyFlags::specs()
{
    return {{"notify", &destination},
            {"notify-arg", nullptr, &args},
            {"notify-ca", &caFile},
            {"notify-token-file", &tokenFile},
            {"notify-secret-file", &secretFile}};
}

Result<std::optional<DeliveryOptions>> NotifyFlags::options() const
{
    if (destination.empty()) {
        // A token or a secret given for nothing is a mistake in the
        // station's unit, where -notify was meant.
        const std::pair<const char*, bool> alone[] = {{"-notify-arg", !args.empty()},
                                                      {"-notify-ca", !caFile.empty()},
                                                      {"-notify-token-file", !tokenFile.empty()},
                                                      {"-notify-secret-file", !secretFile.empty()}};
        // The first one given in the table's order is named: with both a CA and a token file, the
        // message is about -notify-ca.
        for (const auto& [flag, given] : alone)
            if (given)
                return refusal(std::string(flag) + " is for -notify, which is not given");
        return std::optional<DeliveryOptions>();
    }
    return std::optional<DeliveryOptions>(DeliveryOptions{.destination = destination,
                                                          .args = args,
                                                          .caFile = caFile,
                                                          .tokenFile = tokenFile,
                                                          .secretFile = secretFile});
}

Result<std::unique_ptr<Deliverer>> NotifyFlags::open() const
{
    auto asked = options();
    if (!asked)
        return asked.error();
    // Success with a null pointer, so callers test the Result first and then the pointer in it.
    if (!asked.value())
        return std::unique_ptr<Deliverer>();
    return openDeliverer(*asked.value());
}
