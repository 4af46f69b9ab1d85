// libpq, loaded when the station first opens a PostgreSQL ledger (or asks
// which connection parameters libpq keeps secret). Linked at build time, it
// and what it needs (TLS, Kerberos, LDAP, SASL: some twenty libraries) were
// loaded and relocated by every run of the station, SQLite ledgers
// included, and took more than half of a run's time.
#pragma once

#include "loaded_library.h"

#include <libpq-fe.h>

struct LibPQ {
    decltype(&::PQclear) PQclear;
    decltype(&::PQconndefaults) PQconndefaults;
    decltype(&::PQconninfoFree) PQconninfoFree;
    decltype(&::PQconnectPoll) PQconnectPoll;
    decltype(&::PQconnectStartParams) PQconnectStartParams;
    decltype(&::PQconninfo) PQconninfo;
    decltype(&::PQconsumeInput) PQconsumeInput;
    decltype(&::PQenterPipelineMode) PQenterPipelineMode;
    decltype(&::PQerrorMessage) PQerrorMessage;
    decltype(&::PQfinish) PQfinish;
    decltype(&::PQfreemem) PQfreemem;
    decltype(&::PQgetResult) PQgetResult;
    decltype(&::PQgetlength) PQgetlength;
    decltype(&::PQgetvalue) PQgetvalue;
    decltype(&::PQexitPipelineMode) PQexitPipelineMode;
    decltype(&::PQisBusy) PQisBusy;
    decltype(&::PQntuples) PQntuples;
    decltype(&::PQpipelineSync) PQpipelineSync;
    decltype(&::PQresultErrorField) PQresultErrorField;
    decltype(&::PQresultStatus) PQresultStatus;
    decltype(&::PQsendQuery) PQsendQuery;
    decltype(&::PQsendQueryParams) PQsendQueryParams;
    decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
    decltype(&::PQsocket) PQsocket;
    decltype(&::PQstatus) PQstatus;
    decltype(&::PQunescapeBytea) PQunescapeBytea;
};

// The functions, once pq.load() has succeeded.
extern LibraryFunctions<LibPQ> pq;
