#include "ledger/postgres/libpq.h"

namespace {

void bindLibPQ(LoadedLibrary& library, LibPQ& lib)
{
    library.bind(lib.PQclear, "PQclear");
    library.bind(lib.PQconndefaults, "PQconndefaults");
    library.bind(lib.PQconninfoFree, "PQconninfoFree");
    library.bind(lib.PQconnectPoll, "PQconnectPoll");
    library.bind(lib.PQconnectStartParams, "PQconnectStartParams");
    library.bind(lib.PQconninfo, "PQconninfo");
    library.bind(lib.PQconsumeInput, "PQconsumeInput");
    library.bind(lib.PQenterPipelineMode, "PQenterPipelineMode");
    library.bind(lib.PQerrorMessage, "PQerrorMessage");
    library.bind(lib.PQfinish, "PQfinish");
    library.bind(lib.PQfreemem, "PQfreemem");
    library.bind(lib.PQgetResult, "PQgetResult");
    library.bind(lib.PQgetlength, "PQgetlength");
    library.bind(lib.PQgetvalue, "PQgetvalue");
    library.bind(lib.PQexitPipelineMode, "PQexitPipelineMode");
    library.bind(lib.PQisBusy, "PQisBusy");
    library.bind(lib.PQntuples, "PQntuples");
    library.bind(lib.PQpipelineSync, "PQpipelineSync");
    library.bind(lib.PQresultErrorField, "PQresultErrorField");
    library.bind(lib.PQresultStatus, "PQresultStatus");
    library.bind(lib.PQsendQuery, "PQsendQuery");
    library.bind(lib.PQsendQueryParams, "PQsendQueryParams");
    library.bind(lib.PQsetNoticeProcessor, "PQsetNoticeProcessor");
    library.bind(lib.PQsocket, "PQsocket");
    library.bind(lib.PQstatus, "PQstatus");
    library.bind(lib.PQunescapeBytea, "PQunescapeBytea");
}

} // namespace

LibraryFunctions<LibPQ> pq(IDPLATE_LIBPQ_SONAME, bindLibPQ);
