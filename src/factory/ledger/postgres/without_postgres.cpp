// A build without PostgreSQL (IDPLATE_FACTORY_POSTGRES off, no libpq's
// header): a PostgreSQL location is still known for one, and refused by its
// name, its secrets hidden.
#include "ledger/postgres/postgres_ledger.h"

#include "ledger/errors.h"
#include "ledger/postgres/location.h"

namespace {

Error builtWithout(const std::string& uri)
{
    return ledgerFault(postgresDisplayName(uri),
                       "this idplate-factory is built without PostgreSQL");
}

} // namespace

Result<std::unique_ptr<LedgerBackend>> newPostgresLedger(const std::string& uri,
                                                         const LedgerOptions&)
{
    return builtWithout(uri);
}

Result<std::unique_ptr<LedgerBackend>> openPostgresLedger(const std::string& uri,
                                                          const LedgerOptions&)
{
    return builtWithout(uri);
}
