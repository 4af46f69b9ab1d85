// Where a ledger is, as -ledger names it: which backend takes it, and how
// every message shows it. libpq takes two forms of a connection string:
// a URI whose first characters are exactly postgresql:// or postgres://,
// and the key=value form ("host=db.factory dbname=ledger"). Anything else
// is the path of an SQLite file, except what looks like a database's URI
// but is none that libpq reads (POSTGRESQL://..., postgresql:/...,
// " postgresql://..."): taken for a file, it would make an empty SQLite
// ledger's name out of a password.
#pragma once

#include "error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class LocationKind {
    SqliteFile,       // the path of an SQLite file
    PostgresUri,      // postgresql://... or postgres://...
    PostgresKeywords, // key=value pairs, separated by blanks
    NotALocation,     // a URI libpq does not read (locationError says why)
};

LocationKind locationKind(std::string_view location);

// A PostgresUri or PostgresKeywords location.
bool isPostgresLocation(std::string_view location);

// A PostgreSQL location, or what looks like one, as messages and listings
// show it: the value of every parameter libpq keeps secret (the password of
// user:password@, a password or sslpassword parameter, in a URI or among
// key=value pairs) replaced by ***; any other location as it is.
std::string postgresDisplayName(std::string_view location);

// Why a NotALocation location is refused, and what a ledger's location is;
// nothing for every other kind.
std::optional<Error> locationError(std::string_view location);

// The connection parameters whose values are secrets, as libpq marks them
// ("password", "sslpassword", ...); the two it has always had when libpq
// cannot be loaded, or in a build without PostgreSQL.
const std::vector<std::string>& secretParameters();

// libpq's own messages may quote the connection URI, or the part of it
// libpq could not read, password included ("invalid percent-encoded token:
// "s%zzecret""): message with every quoted part of location that the
// location's shown name (postgresDisplayName) does not hold replaced,
// location itself by the shown name, any other part by ***.
std::string scrubLocation(std::string_view message, std::string_view location);
