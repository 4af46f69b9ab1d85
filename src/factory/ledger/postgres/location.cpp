#include "ledger/postgres/location.h"

#include "text.h"

#if IDPLATE_LEDGER_POSTGRES
#include "ledger/postgres/libpq.h"
#endif

#include <algorithm>
#include <vector>

namespace {

// What libpq takes for a URI, character for character.
constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

// A blank as libpq's parser of key=value strings has it (isspace in the C
// locale).
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skipBlanks(std::string_view text, std::size_t at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
    return at;
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The scheme text begins with (RFC 3986: a letter, then letters, digits,
// '+', '-' and '.', then ':'), without its ':'; empty when there is none.
std::string_view schemeOf(std::string_view text)
{
    if (text.empty() || !isLetter(text[0]))
        return {};
    std::size_t end = 1;
    while (end < text.size() && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '+' ||
                                 text[end] == '-' || text[end] == '.'))
        ++end;
    return end < text.size() && text[end] == ':' ? text.substr(0, end) : std::string_view();
}

// postgres or postgresql, in any case.
bool isPostgresScheme(std::string_view scheme)
{
    const std::string lower = asciiLower(scheme);
    return lower == "postgres" || lower == "postgresql";
}

// Whether text (its leading blanks skipped) begins as libpq's key=value
// form does: a parameter's name, blanks, '='. A path does not begin with a
// name and '=' but by the odd choice of its owner, who can write ./ in
// front of it.
bool beginsWithKeyword(std::string_view text)
{
    std::size_t at = skipBlanks(text, 0);
    const std::size_t start = at;
    while (at < text.size() && (isLetter(text[at]) || isDigit(text[at]) || text[at] == '_'))
        ++at;
    if (at == start || isDigit(text[start]))
        return false;
    at = skipBlanks(text, at);
    return at < text.size() && text[at] == '=';
}

// Whether a parameter's name is one whose value libpq keeps secret, as
// libpq reads it: percent escapes decoded (libpq decodes a URI's names
// too); in any case, so that a name libpq refuses does not show its value
// either.
bool isSecretParameter(std::string_view name)
{
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size() && hexDigit(name[i + 1]) >= 0 &&
            hexDigit(name[i + 2]) >= 0) {
            c = static_cast<char>(hexDigit(name[i + 1]) * 16 + hexDigit(name[i + 2]));
            i += 2;
        }
        decoded.push_back(c);
    }
    const auto& secrets = secretParameters();
    return std::find(secrets.begin(), secrets.end(), asciiLower(decoded)) != secrets.end();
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

// A URI, or what looks like one, with its secrets hidden.
std::string maskedUri(std::string_view uri)
{
    std::string shown(uri);
    // The authority starts after the scheme's ':' and its slashes, however
    // many a mistyped location has.
    std::size_t start = skipBlanks(shown, 0);
    start += schemeOf(std::string_view(shown).substr(start)).size() + 1;
    while (start < shown.size() && shown[start] == '/')
        ++start;
    std::size_t query = start;
    // user:password@host: the password follows the first colon of the user
    // information.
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
            !isSecretParameter(std::string_view(shown).substr(name, equals - name)))
            continue;
        shown.replace(equals + 1, end - equals - 1, "***");
        param = shown.find('&', equals + 1);
    }
    return shown;
}

// A key=value string with the values of its secret parameters hidden,
// read as libpq reads it: pairs separated by blanks, blanks allowed around
// the '=', a value either up to the next blank or between single quotes,
// a backslash taking the next character as it is. Whatever libpq could not
// read (a name without '=', a quote left open) is hidden to its end: libpq
// quotes it in its message, and it may be the rest of a password that
// held a blank.
std::string maskedKeywords(std::string_view text)
{
    std::string shown;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nameStart = skipBlanks(text, at);
        std::size_t nameEnd = nameStart;
        while (nameEnd < text.size() && text[nameEnd] != '=' && !isBlank(text[nameEnd]))
            ++nameEnd;
        const std::size_t equals = skipBlanks(text, nameEnd);
        if (nameStart == text.size())
            break;
        if (equals == text.size() || text[equals] != '=') {
            shown.append(text.substr(at, nameStart - at)).append("***");
            return shown;
        }
        const std::size_t valueStart = skipBlanks(text, equals + 1);
        std::size_t valueEnd = valueStart;
        bool closed = true;
        if (valueEnd < text.size() && text[valueEnd] == '\'') {
            closed = false;
            for (++valueEnd; valueEnd < text.size() && !closed; ++valueEnd) {
                if (text[valueEnd] == '\\')
                    ++valueEnd;
                else if (text[valueEnd] == '\'')
                    closed = true;
            }
        } else {
            while (valueEnd < text.size() && !isBlank(text[valueEnd]))
                valueEnd += text[valueEnd] == '\\' ? 2u : 1u;
        }
        valueEnd = std::min(valueEnd, text.size());
        shown.append(text.substr(at, valueStart - at));
        if (!closed || isSecretParameter(text.substr(nameStart, nameEnd - nameStart)))
            shown.append("***");
        else
            shown.append(text.substr(valueStart, valueEnd - valueStart));
        at = valueEnd;
    }
    return shown.append(text.substr(at));
}

} // namespace

LocationKind locationKind(std::string_view location)
{
    for (const std::string_view prefix : kUriPrefixes)
        if (location.starts_with(prefix))
            return LocationKind::PostgresUri;
    const std::string_view text = location.substr(skipBlanks(location, 0));
    const std::string_view scheme = schemeOf(text);
    if (!scheme.empty() &&
        (isPostgresScheme(scheme) || text.substr(scheme.size() + 1).starts_with("//")))
        return LocationKind::NotALocation;
    if (beginsWithKeyword(location))
        return LocationKind::PostgresKeywords;
    return LocationKind::SqliteFile;
}

bool isPostgresLocation(std::string_view location)
{
    const LocationKind kind = locationKind(location);
    return kind == LocationKind::PostgresUri || kind == LocationKind::PostgresKeywords;
}

std::string postgresDisplayName(std::string_view location)
{
    switch (locationKind(location)) {
    case LocationKind::SqliteFile: break;
    case LocationKind::PostgresKeywords: return maskedKeywords(location);
    case LocationKind::PostgresUri:
    case LocationKind::NotALocation: return maskedUri(location);
    }
    return std::string(location);
}

std::optional<Error> locationError(std::string_view location)
{
    if (locationKind(location) != LocationKind::NotALocation)
        return std::nullopt;
    const std::string_view text = location.substr(skipBlanks(location, 0));
    const std::string_view scheme = schemeOf(text);
    std::vector<std::string> why;
    if (text.size() != location.size())
        why.emplace_back("it begins with a blank");
    if (isPostgresScheme(scheme)) {
        if (scheme != "postgres" && scheme != "postgresql")
            why.emplace_back("its scheme is not in lower case");
        if (!text.substr(scheme.size() + 1).starts_with("//"))
            why.push_back(std::string(scheme) + ": is not followed by //");
    } else {
        why.push_back("libpq reads no " + std::string(scheme) + ":// URI");
    }
    std::string reasons;
    for (const std::string& reason : why)
        reasons += (reasons.empty() ? "" : ", ") + reason;
    return Error("ledger " + quote(postgresDisplayName(location)) +
                 " is no location libpq reads (" + reasons +
                 "): a PostgreSQL ledger is a URI that begins with postgresql:// or "
                 "postgres:// or a key=value connection string, an SQLite ledger the path of "
                 "its file");
}

const std::vector<std::string>& secretParameters()
{
    static const std::vector<std::string> secrets = [] {
        std::vector<std::string> names;
#if IDPLATE_LEDGER_POSTGRES
        if (!pq.load()) {
            PQconninfoOption* options = pq().PQconndefaults();
            for (const PQconninfoOption* o = options; o && o->keyword; ++o)
                if (o->dispchar && std::string_view(o->dispchar) == "*")
                    names.emplace_back(o->keyword);
            if (options)
                pq().PQconninfoFree(options);
        }
#endif
        if (names.empty())
            names = {"password", "sslpassword"};
        return names;
    }();
    return secrets;
}

std::string scrubLocation(std::string_view message, std::string_view location)
{
    const std::string shown = postgresDisplayName(location);
    std::string out;
    out.reserve(message.size());
    while (!message.empty()) {
        const auto open = message.find('"');
        const auto close = open == std::string_view::npos ? open : message.find('"', open + 1);
        if (close == std::string_view::npos) {
            out.append(message);
            break;
        }
        const std::string_view quoted = message.substr(open + 1, close - open - 1);
        out.append(message.substr(0, open + 1));
        if (quoted == location)
            out.append(shown);
        else if (!quoted.empty() && location.find(quoted) != std::string_view::npos &&
                 shown.find(quoted) == std::string::npos)
            out.append("***");
        else
            out.append(quoted);
        out.push_back('"');
        message.remove_prefix(close + 1);
    }
    return out;
}
