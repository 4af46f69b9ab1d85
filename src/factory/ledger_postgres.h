// The PostgreSQL ledger's one piece that is not SQL: libpq's own messages
// may quote the connection URI, or the part of it libpq could not read,
// password included ("invalid percent-encoded token: "s%zzecret"").
// The backend's entry points are declared in ledger.h.
#pragma once

#include <string>
#include <string_view>

// message with every quoted part of location that the ledger's shown name
// (ledgerDisplayName) does not hold replaced: location itself by the shown
// name, any other part by ***.
std::string scrubLocation(std::string_view message, std::string_view location);
