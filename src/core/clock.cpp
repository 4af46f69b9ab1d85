#include "clock.h"

std::string timeText(std::time_t time, const char* format, TimeZone zone)
{
    std::tm parts{};
    if (zone == TimeZone::UTC)
        gmtime_r(&time, &parts);
    else
        localtime_r(&time, &parts);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

std::string utcText(std::time_t time)
{
    return timeText(time, "%Y-%m-%dT%H:%M:%SZ", TimeZone::UTC);
}

std::optional<std::time_t> parseUtcText(std::string_view text)
{
    // Exactly utcText's form: whatever else strptime would take is refused
    // by the round trip.
    std::tm parts{};
    const std::string copy(text);
    const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    const std::time_t time = ::timegm(&parts);
    if (utcText(time) != text)
        return std::nullopt;
    return time;
}

std::string utcNow()
{
    return utcText(std::time(nullptr));
}

std::string localDate()
{
    return timeText(std::time(nullptr), "%d.%m.%Y", TimeZone::Local);
}
