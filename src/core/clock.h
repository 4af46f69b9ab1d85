// The wall clock as text: the UTC times a ledger keeps and the local dates
// and times a station shows, in one format each.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

enum class TimeZone { UTC, Local };

// time as strftime writes it in format (at most 31 bytes of text), in UTC
// or in the machine's local time.
std::string timeText(std::time_t time, const char* format, TimeZone zone);

// A moment in UTC as a ledger keeps it: "2024-05-17T10:11:12Z", which
// compares as text.
std::string utcText(std::time_t time);

// The moment of a UTC text as utcText writes it; none for any other text.
std::optional<std::time_t> parseUtcText(std::string_view text);

// Now in UTC, as a ledger keeps it.
std::string utcNow();

// Today in the machine's local time, as a board's date: "17.05.2024".
std::string localDate();
