// The functions of libpq the PostgreSQL ledger calls, by the names
// libpq-fe.h gives them, one a line: the table of libpq.h, and what the
// package's test links to find the libpq version they need.
#pragma once

// Applies the macro F to each libpq function name in turn, so that one list can be expanded into
// different code by whoever supplies F. libpq.h hands it to IDPLATE_FUNCTION_TABLE, and the ledger
// then makes its calls through pq(), as in pq().PQclear(result). A libpq function newly called
// that way needs its line here first. The names stand without separators, so F has to bring
// whatever punctuation its expansion needs. Every line but the last ends in a backslash, and a //
// comment put between them would swallow the rest of the list.
#define IDPLATE_LIBPQ_FUNCTIONS(F)                                                                 \
    F(PQclear)                                                                                     \
    F(PQconndefaults)                                                                              \
    F(PQconninfoFree)                                                                              \
    F(PQconnectPoll)                                                                               \
    F(PQconnectStartParams)                                                                        \
    F(PQconninfo)                                                                                  \
    F(PQconsumeInput)                                                                              \
    F(PQenterPipelineMode)                                                                         \
    F(PQerrorMessage)                                                                              \
    F(PQfinish)                                                                                    \
    F(PQfreemem)                                                                                   \
    F(PQgetResult)                                                                                 \
    F(PQgetlength)                                                                                 \
    F(PQgetvalue)                                                                                  \
    F(PQexitPipelineMode)                                                                          \
    F(PQisBusy)                                                                                    \
    F(PQntuples)                                                                                   \
    F(PQpipelineSync)                                                                              \
    F(PQresultErrorField)                                                                          \
    F(PQresultStatus)                                                                              \
    F(PQsendQuery)                                                                                 \
    F(PQsendQueryParams)                                                                           \
    F(PQsetNoticeProcessor)                                                                        \
    F(PQsocket)                                                                                    \
    F(PQstatus)                                                                                    \
    F(PQunescapeBytea)
