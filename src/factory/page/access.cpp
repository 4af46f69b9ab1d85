/*
 * Splits addresses, Host and Origin values into host and port, and decides from them whether a
 * request is accepted. parseListenAddress and HostRules share one splitter, so the listening
 * address and a request's Host are read by the same rules. HostRules keeps its names in lower
 * case, as the splitter returns them, and compares by plain equality. An Origin is cut down to its
 * host and takes the same check; the page token is independent of all this.
 */
#include "page/access.h"

#include "fileio.h"
#include "text.h"

#include <arpa/inet.h>
#include <charconv>

namespace {

// A port from 1 to 65535, in decimal without a sign.
std::optional<std::uint16_t> parsePort(std::string_view text)
{
    unsigned port = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that is no digit, so end must be the end of the
    // text: "80a" is refused. The empty test must come before front(), which needs a character.
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535 || text.front() == '0')
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// A host and port as a Host header writes them: "name:8080",
// "10.0.0.5:8080", "[fe80::1]:8080", or without ":port" for port 80.
struct HostPort {
    std::string host; // lower case; an IPv6 address without its brackets
    bool bracketed = false;
    std::uint16_t port = 80;
};

std::optional<HostPort> splitHost(std::string_view text)
{
    HostPort out;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = asciiLower(text.substr(1, close - 1));
        out.bracketed = true;
        text.remove_prefix(close + 1);
        if (!text.empty() && !text.starts_with(':'))
            return std::nullopt;
        if (!text.empty())
            port = text.substr(1);
        else
            return out;
    } else {
        const std::size_t colon = text.rfind(':');
        // Without a colon, substr(0, npos) is the whole text. The last colon splits, so an
        // unbracketed "::1" gives host ":" and port 1, which no address matches.
        out.host = asciiLower(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return out;
        port = text.substr(colon + 1);
    }
    const auto number = parsePort(port);
    if (!number)
        return std::nullopt;
    out.port = *number;
    return out;
}

bool isAddressLiteral(const HostPort& host)
{
    unsigned char bytes[16];
    if (host.bracketed)
        return ::inet_pton(AF_INET6, host.host.c_str(), bytes) == 1;
    return ::inet_pton(AF_INET, host.host.c_str(), bytes) == 1;
}

} // namespace

std::string ListenAddress::text() const
{
    const std::string shown = ipv6 ? "[" + address + "]" : address;
    return shown + ":" + std::to_string(port);
}

Result<ListenAddress> parseListenAddress(std::string_view text)
{
    const auto split = splitHost(text);
    // splitHost fills in port 80 when none is written, so a written port is looked for here, after
    // the last ']': "[::1]" has no colon from index 5 on. Without a bracket, npos + 1 wraps to 0,
    // the start.
    const bool hasPort = !text.empty() && text.find(':', text.rfind(']') + 1) != std::string::npos;
    if (!split || !hasPort)
        return Error("not ADDRESS:PORT with a port from 1 to 65535");
    ListenAddress listen;
    listen.port = split->port;
    listen.ipv6 = split->bracketed;
    listen.address = split->host == "localhost" && !split->bracketed ? "127.0.0.1" : split->host;
    if (listen.address.empty())
        return Error(
            "no address: 127.0.0.1 for this machine only, 0.0.0.0 for every network "
            "it is on");
    unsigned char bytes[16] = {};
    if (::inet_pton(listen.ipv6 ? AF_INET6 : AF_INET, listen.address.c_str(), bytes) != 1)
        return Error(listen.ipv6 ? "not an IPv6 address" : "not an IPv4 address or localhost");
    // Rewritten in the form inet_ntop gives: "0:0:0:0:0:0:0:1" becomes "::1", which the loopback
    // test below compares with.
    char canonical[INET6_ADDRSTRLEN];
    ::inet_ntop(listen.ipv6 ? AF_INET6 : AF_INET, bytes, canonical, sizeof canonical);
    listen.address = canonical;
    if (listen.ipv6) {
        static constexpr unsigned char any[16] = {};
        listen.wildcard = std::equal(bytes, bytes + 16, any);
        listen.loopback = listen.address == "::1";
    } else {
        listen.wildcard = listen.address == "0.0.0.0";
        listen.loopback = bytes[0] == 127;
    }
    return listen;
}

std::optional<Error> checkHostName(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return Error("not a host name");
    for (const char c : name)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') &&
            c != '-' && c != '.')
            return Error("not a host name: letters, digits, '-' and '.', without a port");
    return std::nullopt;
}

HostRules::HostRules(const ListenAddress& listen, std::vector<std::string> names) : listen_(listen)
{
    for (const std::string& name : names)
        names_.push_back(asciiLower(name));
    if (!listen.wildcard)
        names_.push_back(listen.address);
    // localhost is this machine's own name, which no DNS answer can change.
    if (listen.loopback || listen.wildcard)
        names_.push_back("localhost");
}

bool HostRules::hostAccepted(std::string_view host) const
{
    const auto split = splitHost(host);
    // A Host without a port counts as port 80: with the station on 8080, "name" is refused and
    // "name:8080" goes on to the checks below.
    if (!split || split->port != listen_.port || split->host.empty())
        return false;
    // A wildcard listens on every address the machine has, and an address
    // written as one was not looked up: no DNS answer can have rebound it.
    if (listen_.wildcard && isAddressLiteral(*split))
        return true;
    for (const std::string& name : names_) {
        // Brackets must go with an IPv6 address and with nothing else: "[localhost]:8080" splits
        // to localhost but does not match that name.
        const bool ipv6 = name.find(':') != std::string::npos;
        if (name == split->host && ipv6 == split->bracketed)
            return true;
    }
    return false;
}

bool HostRules::originAccepted(std::string_view origin) const
{
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme))
        return false;
    origin.remove_prefix(kScheme.size());
    return hostAccepted(origin);
}

Result<std::string> newPageToken()
{
    return randomHex(16);
}

bool tokenMatches(std::string_view given, std::string_view token)
{
    // The length of the token is no secret; its digits are.
    if (given.size() != token.size())
        return false;
    // Gathers the differing bits of every pair, without leaving early: '3' against '7' sets 0x04,
    // and OR never clears it again.
    unsigned char differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token[i]);
    return differ == 0;
}
