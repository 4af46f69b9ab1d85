#include "ledger.h"

#include "text.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::array kStateNames = {"allocated", "programmed", "failed", "void"};
constexpr std::array kEventNames = {"allocated", "programmed",    "failed",
                                    "reworked",  "rework-failed", "void"};

template <typename Enum, std::size_t N>
std::optional<Enum> parseName(const std::array<const char*, N>& names, std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<Enum>(i);
    return std::nullopt;
}

std::string durationText(std::chrono::milliseconds t)
{
    if (t.count() % 1000 == 0)
        return std::to_string(t.count() / 1000) + " s";
    return std::to_string(t.count()) + " ms";
}

// Where the user information of a URI (user:password@) ends, or npos. libpq
// takes the text before the first '@' ahead of any '/'; taking the last
// '@' there hides a password with an '@' of its own whole, and looking on
// up to the parameters hides one with a '/' left unencoded, which libpq
// misreads and then quotes in its message.
std::size_t userInfoEnd(std::string_view uri, std::size_t start)
{
    for (const char limit : {'/', '?'}) {
        const auto at = uri.rfind('@', uri.find(limit, start));
        if (at != std::string_view::npos && at >= start)
            return at;
    }
    return std::string_view::npos;
}

// Whether a URI parameter's name is "password" as libpq reads it: percent
// escapes decoded (libpq decodes names too); in any case, so that a name
// libpq refuses does not show its value either.
bool isPasswordParameter(std::string_view name)
{
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() && hexDigit(name[i + 1]) >= 0 &&
            hexDigit(name[i + 2]) >= 0) {
            c = static_cast<char>(hexDigit(name[i + 1]) * 16 + hexDigit(name[i + 2]));
            i += 2;
        }
        decoded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return decoded == "password";
}

} // namespace

Error refusal(std::string message)
{
    return Error(std::move(message), kRefused);
}

bool isRefusal(const Error& error)
{
    return error.code() == kRefused;
}

const char* stateName(BoardState state)
{
    return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<BoardState> parseState(std::string_view name)
{
    return parseName<BoardState>(kStateNames, name);
}

const char* eventName(EventKind kind)
{
    return kEventNames[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> parseEvent(std::string_view name)
{
    return parseName<EventKind>(kEventNames, name);
}

Result<BoardState> stateAfter(const std::string& serial, BoardState current, EventKind event)
{
    const std::string board = "board " + serial;
    switch (event) {
    case EventKind::Allocated: return Error(board + ": allocated is recorded by allocate only");
    case EventKind::Programmed:
    case EventKind::Failed:
        // The station that allocated the board records how its write went;
        // by then a void or a rework may have overtaken it.
        if (current != BoardState::Allocated)
            return Error(board + " is " + stateName(current) + ", no longer allocated");
        return event == EventKind::Programmed ? BoardState::Programmed : BoardState::Failed;
    case EventKind::Reworked:
    case EventKind::ReworkFailed:
        if (current == BoardState::Void)
            return refusal(board + " is void; a void board is not reworked");
        return event == EventKind::Reworked ? BoardState::Programmed : BoardState::Failed;
    case EventKind::Voided:
        if (current == BoardState::Void)
            return refusal(board + " is void already");
        return BoardState::Void;
    }
    return Error(board + ": unknown event");
}

bool isPostgresLocation(std::string_view location)
{
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string ledgerDisplayName(std::string_view location)
{
    if (!isPostgresLocation(location))
        return std::string(location);
    std::string shown(location);
    // user:password@host: the password follows the first colon of the user
    // information.
    const std::size_t start = shown.find("//") + 2;
    std::size_t query = start;
    if (const std::size_t at = userInfoEnd(shown, start); at != std::string::npos) {
        const std::size_t colon = shown.find(':', start);
        if (colon < at) {
            shown.replace(colon + 1, at - colon - 1, "***");
            query = colon + 4;
        }
    }
    // password=... among the parameters after '?', which libpq separates by
    // '&' only ('#' is no fragment to it).
    for (std::size_t param = shown.find('?', query); param != std::string::npos;) {
        const std::size_t name = param + 1;
        const std::size_t end = std::min(shown.find('&', name), shown.size());
        const std::size_t equals = shown.find('=', name);
        param = end < shown.size() ? end : std::string::npos;
        if (equals >= end ||
            !isPasswordParameter(std::string_view(shown).substr(name, equals - name)))
            continue;
        shown.replace(equals + 1, end - equals - 1, "***");
        param = shown.find('&', equals + 1);
    }
    return shown;
}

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

Error ledgerFault(std::string_view name, std::string_view what)
{
    return Error("ledger " + std::string(name) + ": " + std::string(what));
}

std::optional<Error> checkSchemaVersion(std::string_view name, std::int64_t version)
{
    if (version == kSchemaVersion)
        return std::nullopt;
    const std::string ledger =
        "ledger " + std::string(name) + " has schema version " + std::to_string(version);
    if (version > kSchemaVersion)
        return Error(ledger + ", newer than this idplate-factory knows (" +
                     std::to_string(kSchemaVersion) + "): use a newer release");
    return Error(ledger + ", which no release writes");
}

std::optional<Error> initLedger(const std::string& location, const LedgerSetup& setup,
                                const LedgerOptions& options)
{
    if (isPostgresLocation(location)) {
#if IDPLATE_LEDGER_POSTGRES
        return initPostgresLedger(location, setup, options);
#else
        return ledgerFault(ledgerDisplayName(location),
                           "this idplate-factory is built without PostgreSQL");
#endif
    }
    return initSqliteLedger(location, setup, options);
}

Result<std::unique_ptr<Ledger>> openLedger(const std::string& location,
                                           const LedgerOptions& options)
{
    if (isPostgresLocation(location)) {
#if IDPLATE_LEDGER_POSTGRES
        return openPostgresLedger(location, options);
#else
        return ledgerFault(ledgerDisplayName(location),
                           "this idplate-factory is built without PostgreSQL");
#endif
    }
    return openSqliteLedger(location, options);
}
