/*
 * Composes the ledger's error messages from its display name and the values at hand, keeping no
 * state, so that the ledger code and its backends word the same failure alike.
 */
#include "ledger/errors.h"

#include "ledger/types.h"

#include <string>

namespace {

// Nothing is rounded: 5000 ms gives "5 s", 1500 ms stays "1500 ms", and zero gives "0 s".
std::string durationText(std::chrono::milliseconds t)
{
    if (t.count() % 1000 == 0)
        return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

} // namespace

Error notInitialised(std::string_view name)
{
    return Error("ledger " + std::string(name) + " is not initialised: run idplate-factory init");
}

Error alreadyInitialised(std::string_view name)
{
    return Error("ledger " + std::string(name) + " exists already; init never overwrites a ledger");
}

Error lockTimeout(std::string_view name, std::chrono::milliseconds waited)
{
    return Error("ledger " + std::string(name) + " stayed locked by other stations for " +
                 durationText(waited) + "; nothing was changed");
}

Error readOnlyLedger(std::string_view name)
{
    return Error("ledger " + std::string(name) + " is read-only");
}

Error unknownBoard(std::string_view name, std::string_view serial)
{
    return refusal("ledger " + std::string(name) + " holds no board " + std::string(serial));
}

Error reconnectFailed(std::string_view name, const Error& lost, const Error& again)
{
    std::string_view why = again.message();
    // ledgerFault's prefix is cut from the second reason, since the joined text opens with the
    // first error's message; a reason without that prefix stays whole.
    if (const std::string prefix = "ledger " + std::string(name) + ": "; why.starts_with(prefix))
        why.remove_prefix(prefix.size());
    return Error(lost.message() + "; connecting again: " + std::string(why), again.code(),
                 again.kind());
}

Error ledgerFault(std::string_view name, std::string_view what)
{
    return Error("ledger " + std::string(name) + ": " + std::string(what));
}

std::optional<Error> checkSchemaVersion(std::string_view name, std::int64_t version)
{
    // An older version passes too: checkSchema in ledger.cpp compares it with kSchemaVersion
    // itself and then runs the upgrade.
    if (version >= 1 && version <= kSchemaVersion)
        return std::nullopt;
    const std::string ledger =
        "ledger " + std::string(name) + " has schema version " + std::to_string(version);
    if (version > kSchemaVersion)
        return Error(ledger + ", newer than this idplate-factory knows (" +
                     std::to_string(kSchemaVersion) + "): use a newer release");
    // Only zero and negative versions get here, as the checks above took the rest.
    return Error(ledger + ", which no release writes");
}
