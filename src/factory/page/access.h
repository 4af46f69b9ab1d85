// Who may reach the station's page, and what may change the world: the
// address it listens on, the Host and Origin a request may carry (against
// pages of other sites, and DNS rebinding, which points a name of the
// attacker's at the station), and the token a press of the Program button
// must carry.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// -http ADDRESS:PORT: an IPv4 address, an IPv6 one in brackets, or
// localhost (127.0.0.1); a port from 1 to 65535.
struct ListenAddress {
    std::string address; // "127.0.0.1", "::1": as inet_pton reads it
    bool ipv6 = false;
    std::uint16_t port = 0;
    bool loopback = false; // 127.0.0.0/8 or ::1: this machine only
    bool wildcard = false; // 0.0.0.0 or ::: every address of the machine

    // "127.0.0.1:8080", "[::1]:8080".
    std::string text() const;
};

Result<ListenAddress> parseListenAddress(std::string_view text);

// -http-host NAME: a host name (letters, digits, '-' and '.') or an address,
// without a port.
std::optional<Error> checkHostName(std::string_view name);

// The hosts the page is served under. A request's Host must be one of
// them, with the port: the address the station listens on; localhost when
// that is a loopback or wildcard address; any address written as one
// (which no DNS answer can rebind) when it is a wildcard; and each name
// given.
class HostRules {
public:
    HostRules(const ListenAddress& listen, std::vector<std::string> names);

    bool hostAccepted(std::string_view host) const;
    // An Origin header is "http://" and an accepted host; "null" (a
    // sandboxed frame, a file) is none of them.
    bool originAccepted(std::string_view origin) const;

private:
    ListenAddress listen_;
    std::vector<std::string> names_; // lower case, with the listening address
};

// A new per-run token: 128 bits from the kernel's random source, as 32
// hexadecimal digits.
Result<std::string> newPageToken();

// Whether given is the token, in a time that does not depend on where they
// differ.
bool tokenMatches(std::string_view given, std::string_view token);
