// The PostgreSQL client library, loaded when a PostgreSQL record is first
// named rather than linked: a run without one maps none of it (libpq pulls in
// some two dozen libraries). The types come from libpq's header; the calls
// go through this table.
#pragma once

#include <libpq-fe.h>

namespace boardflash {

struct Libpq {
    decltype(&PQconnectStartParams) connectStartParams;
    decltype(&PQconnectPoll) connectPoll;
    decltype(&PQstatus) status;
    decltype(&PQsocket) socket;
    decltype(&PQerrorMessage) errorMessage;
    decltype(&PQfinish) finish;
    decltype(&PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&PQsendQuery) sendQuery;
    decltype(&PQsendQueryParams) sendQueryParams;
    decltype(&PQconsumeInput) consumeInput;
    decltype(&PQisBusy) isBusy;
    decltype(&PQgetResult) getResult;
    decltype(&PQresultStatus) resultStatus;
    decltype(&PQresultErrorMessage) resultErrorMessage;
    decltype(&PQresultErrorField) resultErrorField;
    decltype(&PQclear) clear;
    decltype(&PQntuples) ntuples;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQgetisnull) getisnull;
    decltype(&PQgetCancel) getCancel;
    decltype(&PQcancel) cancel;
    decltype(&PQfreeCancel) freeCancel;
    decltype(&PQconninfoParse) conninfoParse;
    decltype(&PQconninfoFree) conninfoFree;
    decltype(&PQfreemem) freemem;
    decltype(&PQflush) flush;
    decltype(&PQsetnonblocking) setnonblocking;
};

// The library, loaded on the first call; later calls give the same table.
// Throws HistoryError-ready text (std::runtime_error) naming the package
// to install when the library is missing or too old.
const Libpq& libpq();

}  // namespace boardflash
