#include "delivery.h"

#include "deliverers.h"

#include <algorithm>
#include <string_view>
#include <strings.h>

namespace {

bool startsWithAnyCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The scheme of a destination written SCHEME://..., spelt as a URL's
// scheme is (a letter, then letters, digits, '+', '-' and '.'); nothing for
// anything else. Only this part of an unknown destination is shown: the
// rest may hold a password.
std::string_view schemeOf(std::string_view destination)
{
    const auto end = destination.find("://");
    if (end == 0 || end == std::string_view::npos)
        return {};
    const std::string_view scheme = destination.substr(0, end);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme[0]))
        return {};
    const bool spelt = std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
    return spelt ? scheme : std::string_view{};
}

} // namespace

Deliverer::~Deliverer() = default;

bool wellFormedEventId(std::string_view id)
{
    return !id.empty() &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; });
}

Attempt malformedEventId()
{
    return {AttemptResult::Rejected, "the event's id is not printable ASCII", 0, {}};
}

Result<std::unique_ptr<Deliverer>> openDeliverer(const DeliveryOptions& options)
{
    const std::string& destination = options.destination;
    if (destination.starts_with("exec:")) {
        // What only a request has: a program is trusted as it is, and
        // signs or authenticates whatever it sends on by itself.
        if (!options.caFile.empty())
            return refusal("-notify-ca is for an https:// destination, not exec:");
        if (!options.tokenFile.empty())
            return refusal(
                "-notify-token-file is for an https:// or http:// destination, not exec:");
        if (!options.secretFile.empty())
            return refusal(
                "-notify-secret-file is for an https:// or http:// destination, not exec:");
        return openExecDeliverer(destination.substr(5), options);
    }
    const bool https = startsWithAnyCase(destination, "https://");
    if (https || startsWithAnyCase(destination, "http://")) {
        if (!options.args.empty())
            return refusal("-notify-arg is for an exec: destination");
        // A CA for a plain connection would look like a verified one.
        if (!https && !options.caFile.empty())
            return refusal("-notify-ca is for an https:// destination, not http://");
        return openHttpDeliverer(options);
    }
    const std::string_view scheme = schemeOf(destination);
    if (!scheme.empty())
        return refusal("-notify: unknown scheme " + std::string(scheme) +
                       ":// (a destination is https://URL, http://URL or exec:PATH)");
    return refusal("-notify: not a destination (give https://URL, http://URL or exec:PATH)");
}

std::chrono::milliseconds retryDelay(unsigned failedTries, std::minstd_rand& random)
{
    constexpr std::chrono::milliseconds first{1000};
    constexpr std::chrono::milliseconds longest{5 * 60 * 1000};
    // 2^9 s is past the longest wait already; no longer shift is needed,
    // and none overflows.
    const unsigned doublings = std::min(std::max(failedTries, 1u) - 1, 9u);
    const std::chrono::milliseconds full = std::min(first * (1 << doublings), longest);
    std::uniform_int_distribution<std::chrono::milliseconds::rep> jitter(0, full.count() / 4);
    return full - std::chrono::milliseconds(jitter(random));
}
