// What -ledger names: every form of location libpq reads is a PostgreSQL
// ledger, what only looks like a database's URI is refused, and anything
// else is an SQLite file; and how each one is shown, its secrets hidden.
#include "cases.h"
#include "ledger/ledger.h"
#include "ledger/postgres/location.h"

#include <gtest/gtest.h>

namespace {

using testing_support::PrintTo;

struct LocationCase {
    std::string name;
    std::string location;
    LocationKind kind;
    std::string shown;
};

class LedgerLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LedgerLocation, IsTakenForItsBackendAndShownWithoutItsSecrets)
{
    const LocationCase& c = GetParam();
    EXPECT_EQ(static_cast<int>(locationKind(c.location)), static_cast<int>(c.kind));
    EXPECT_EQ(ledgerDisplayName(c.location), c.shown);
    EXPECT_EQ(isPostgresLocation(c.location),
              c.kind == LocationKind::PostgresUri || c.kind == LocationKind::PostgresKeywords);
    // An SQLite ledger is its file and the log and index beside it; no
    // other location has files a board's image must not replace.
    EXPECT_EQ(ledgerFiles(c.location).size(), c.kind == LocationKind::SqliteFile ? 4u : 0u);
    EXPECT_EQ(locationError(c.location).has_value(), c.kind == LocationKind::NotALocation);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LedgerLocation,
    ::testing::Values(
        LocationCase{"AbsolutePath", "/var/lib/factory/ledger.db", LocationKind::SqliteFile,
                     "/var/lib/factory/ledger.db"},
        LocationCase{"RelativePath", "ledger.db", LocationKind::SqliteFile, "ledger.db"},
        LocationCase{"PathWithColonAndAt", "a:b@c.db", LocationKind::SqliteFile, "a:b@c.db"},
        LocationCase{"PathWithAnEqualsSign", "/data/a=b.db", LocationKind::SqliteFile,
                     "/data/a=b.db"},
        LocationCase{"RelativePathWithAnEqualsSign", "./x=1.db", LocationKind::SqliteFile,
                     "./x=1.db"},
        LocationCase{"PathWithAPasswordInItsName", "password.db", LocationKind::SqliteFile,
                     "password.db"},
        LocationCase{"PathWithADriveLetter", "C:/ledger.db", LocationKind::SqliteFile,
                     "C:/ledger.db"},
        LocationCase{"PathWithALeadingBlank", " ledger.db", LocationKind::SqliteFile, " ledger.db"},
        LocationCase{"Uri", "postgresql://station:s3cret@db.factory:5432/ledger",
                     LocationKind::PostgresUri, "postgresql://station:***@db.factory:5432/ledger"},
        LocationCase{"ShortUri", "postgres://u:s3cret@h/d", LocationKind::PostgresUri,
                     "postgres://u:***@h/d"},
        LocationCase{"UriWithoutAuthority", "postgresql:///ledger?host=/run/pg&password=s3cret",
                     LocationKind::PostgresUri, "postgresql:///ledger?host=/run/pg&password=***"},
        LocationCase{"UriWithAKeyPassphrase", "postgresql://h/d?sslpassword=s3cret&a=b",
                     LocationKind::PostgresUri, "postgresql://h/d?sslpassword=***&a=b"},
        LocationCase{"Keywords", "host=/run/pg dbname=ledger password=s3cret user=station",
                     LocationKind::PostgresKeywords,
                     "host=/run/pg dbname=ledger password=*** user=station"},
        LocationCase{"KeywordsWithBlanksAndAQuotedPassword",
                     "host = db  password = 's3 \\'cret' dbname=ledger",
                     LocationKind::PostgresKeywords, "host = db  password = *** dbname=ledger"},
        LocationCase{"KeywordsWithABackslashInThePassword", "password=s3\\ cret host=db",
                     LocationKind::PostgresKeywords, "password=*** host=db"},
        LocationCase{"KeywordsWithALeadingBlank", " \thost=db sslpassword=s3cret",
                     LocationKind::PostgresKeywords, " \thost=db sslpassword=***"},
        LocationCase{"KeywordsPasswordInCapitals", "host=db PASSWORD=s3cret",
                     LocationKind::PostgresKeywords, "host=db PASSWORD=***"},
        LocationCase{"KeywordsEmptyPassword", "host=db password=", LocationKind::PostgresKeywords,
                     "host=db password=***"},
        // libpq quotes what it cannot read: all of it is hidden.
        LocationCase{"KeywordsPasswordWithAnUnquotedBlank", "host=db password=s3 cret x=y",
                     LocationKind::PostgresKeywords, "host=db password=*** ***"},
        LocationCase{"KeywordsQuoteLeftOpen", "host=db dbname='s3cret",
                     LocationKind::PostgresKeywords, "host=db dbname=***"},
        LocationCase{"UriInCapitals", "POSTGRESQL://u:s3cret@h/d", LocationKind::NotALocation,
                     "POSTGRESQL://u:***@h/d"},
        LocationCase{"UriInMixedCase", "Postgres://h/d?password=s3cret", LocationKind::NotALocation,
                     "Postgres://h/d?password=***"},
        LocationCase{"UriWithOneSlash", "postgresql:/u:s3cret@h/d", LocationKind::NotALocation,
                     "postgresql:/u:***@h/d"},
        LocationCase{"UriWithoutSlashes", "postgres:u:s3cret@h", LocationKind::NotALocation,
                     "postgres:u:***@h"},
        LocationCase{"UriWithALeadingBlank", " postgresql://u:s3cret@h/d",
                     LocationKind::NotALocation, " postgresql://u:***@h/d"},
        LocationCase{"AnotherDatabasesUri", "mysql://u:s3cret@h/d", LocationKind::NotALocation,
                     "mysql://u:***@h/d"}),
    testing_support::caseName<LocationCase>);

TEST(LedgerLocationError, SaysWhyAndWhatALocationIs)
{
    const std::string what =
        "): a PostgreSQL ledger is a URI that begins with postgresql:// or postgres:// or a "
        "key=value connection string, an SQLite ledger the path of its file";
    const struct {
        std::string location;
        std::string message;
    } cases[] = {
        {"POSTGRESQL://u:s3cret@h/d",
         "ledger \"POSTGRESQL://u:***@h/d\" is no location libpq reads (its scheme is not in "
         "lower case"},
        {"postgresql:/h/d",
         "ledger \"postgresql:/h/d\" is no location libpq reads (postgresql: "
         "is not followed by //"},
        {" postgresql://h/d",
         "ledger \" postgresql://h/d\" is no location libpq reads (it begins with a blank"},
        {"\tPostgres:h",
         "ledger \"\\tPostgres:h\" is no location libpq reads (it begins with a "
         "blank, its scheme is not in lower case, Postgres: is not followed by //"},
        {"mysql://h/d",
         "ledger \"mysql://h/d\" is no location libpq reads (libpq reads no "
         "mysql:// URI"},
    };
    for (const auto& c : cases) {
        const auto err = locationError(c.location);
        ASSERT_TRUE(err) << c.location;
        EXPECT_EQ(err->message(), c.message + what);
        EXPECT_FALSE(isRefusal(*err));
        // Neither init nor open takes it for anything, least of all a file.
        const auto opened = openLedger(c.location, {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), err->message());
        const auto made = initLedger(c.location, {}, {});
        ASSERT_TRUE(made);
        EXPECT_EQ(made->message(), err->message());
    }
}

} // namespace
