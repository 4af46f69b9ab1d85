#include "label_printer.h"

#include "cups_queue.h"
#include "raw_port.h"
#include "text.h"

#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>
#include <optional>

namespace {

// A Zebra printer's raw port, and most other label printers'.
constexpr unsigned short kRawPort = 9100;

// CUPS keeps a queue's name to 127 bytes.
constexpr std::size_t kQueueNameLimit = 127;

constexpr std::string_view kTcpPrefix = "tcp://";
constexpr std::string_view kLpPrefix = "lp:";

Error refused(std::string_view spec, std::string_view reason)
{
    return Error(quote(spec) + ": " + std::string(reason), ErrorKind::Refused);
}

// What a host's name or IPv4 address is made of; '_' too, which names
// given by hand on a factory's own DNS do hold.
constexpr std::string_view kHostChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";

bool isIPv6Address(const std::string& text)
{
    in6_addr address;
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The printer's address: what tcp:// names, "tcp://" taken off.
struct RawPortAddress {
    std::string host;
    unsigned short port = kRawPort;
};

Result<RawPortAddress> parseRawPort(std::string_view spec, std::string_view rest)
{
    constexpr std::string_view form = " (tcp://HOST[:PORT])";
    RawPortAddress address;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return refused(spec, "the IPv6 address has no closing ']'");
        address.host = std::string(rest.substr(1, close - 1));
        if (!isIPv6Address(address.host))
            return refused(spec, quote(address.host) + " in brackets is no IPv6 address");
        rest.remove_prefix(close + 1);
    } else {
        if (isIPv6Address(std::string(rest)))
            return refused(spec, "an IPv6 address goes in brackets, as in tcp://[fe80::1]:9100");
        address.host = std::string(rest.substr(0, rest.find_first_not_of(kHostChars)));
        rest.remove_prefix(address.host.size());
        // A host ends where a port, a path, a query or a fragment would
        // begin; any other character is part of a host that is none.
        const auto hostEnd = rest.find_first_of(":/?#");
        if (!rest.empty() && hostEnd != 0)
            return refused(spec, quote(address.host + std::string(rest.substr(0, hostEnd))) +
                                     " is no host name or address");
        if (address.host.empty())
            return refused(spec, "no printer's host" + std::string(form));
    }
    if (rest.empty())
        return address;
    if (rest[0] != ':')
        return refused(spec, quote(rest) + " follows the host; nothing may" + std::string(form));
    rest.remove_prefix(1);
    const auto digits = rest.find_first_not_of("0123456789");
    const std::string_view number = rest.substr(0, digits);
    unsigned port = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), port);
    if (number.empty() || parsed.ec != std::errc() || port == 0 || port > 65535)
        return refused(spec, "the port is no number from 1 to 65535");
    if (digits != std::string_view::npos)
        return refused(spec, quote(rest.substr(digits)) + " follows the port; nothing may" +
                                 std::string(form));
    address.port = static_cast<unsigned short>(port);
    return address;
}

// CUPS's rule for a queue's name: printable characters, no blank, no '/'
// (which lp reads as the start of an instance) or '#', at most 127 bytes.
std::optional<std::string> queueNameError(std::string_view queue)
{
    constexpr std::string_view rule =
        "a CUPS queue's name is 1 to 127 bytes of printable characters, without blanks, '/' or '#'";
    if (queue.empty())
        return "no queue: lp:QUEUE";
    if (queue.size() > kQueueNameLimit)
        return std::string(rule) + "; this one is " + std::to_string(queue.size()) + " bytes";
    for (std::string_view rest = queue; !rest.empty();) {
        const DecodedRune decoded = decodeRune(rest);
        const bool malformed = decoded.rune == kReplacementChar && decoded.width == 1;
        if (malformed || !isPrint(decoded.rune) || isWhiteSpace(decoded.rune) ||
            decoded.rune == '/' || decoded.rune == '#')
            return std::string(rule);
        rest.remove_prefix(decoded.width);
    }
    return std::nullopt;
}

} // namespace

LabelPrinter::~LabelPrinter() = default;

Result<std::unique_ptr<LabelPrinter>> openLabelPrinter(std::string_view spec,
                                                       const PrinterOptions& options)
{
    if (spec.starts_with(kTcpPrefix)) {
        auto address = parseRawPort(spec, spec.substr(kTcpPrefix.size()));
        if (!address)
            return address.error();
        return std::unique_ptr<LabelPrinter>(std::make_unique<RawPortPrinter>(
            std::move(address.value().host), address.value().port, options));
    }
    if (spec.starts_with(kLpPrefix)) {
        const std::string_view queue = spec.substr(kLpPrefix.size());
        if (auto reason = queueNameError(queue))
            return refused(spec, *reason);
        // Found missing now rather than at the first board's label.
        if (!lpInPath())
            return refused(spec, "lp is not in PATH (Debian package cups-client)");
        return std::unique_ptr<LabelPrinter>(
            std::make_unique<CupsQueuePrinter>(std::string(queue), options));
    }
    return refused(spec, "no label printer: tcp://HOST[:PORT] or lp:QUEUE");
}
