// The libpq helpers that the PostgreSQL storage and its listening connection share: handles that
// close themselves, the error text of a failed call, connecting, and running a statement whose
// failure is a StorageError.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <string>

#include "server/storage/Storage.h"

namespace kvserver::pq {

struct ConnFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;
using Result = std::unique_ptr<PGresult, ResultClear>;

inline std::string errorText(PGconn* conn, const PGresult* r) {
    std::string message = r ? PQresultErrorMessage(r) : "";
    if (message.empty() && conn) message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

[[noreturn]] inline void fail(PGconn* conn, const PGresult* r, const char* what) {
    throw StorageError(std::string("PostgreSQL: ") + what + ": " + errorText(conn, r));
}

// `timeout_ms`, when given, bounds the wait for the server (a host that drops packets would
// otherwise hold a storage thread for minutes); a connect_timeout in `conninfo` comes later and
// wins.
inline Conn connectTo(const std::string& conninfo, int timeout_ms = 0) {
    const std::string seconds = std::to_string(std::max(1, (timeout_ms + 999) / 1000));
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {timeout_ms > 0 ? seconds.c_str() : nullptr, conninfo.c_str(), nullptr};
    Conn conn(PQconnectdbParams(timeout_ms > 0 ? keys : keys + 1,
                                timeout_ms > 0 ? values : values + 1, 1));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) fail(conn.get(), nullptr, "connect");
    return conn;
}

inline Result run(PGconn* conn, const char* sql) {
    Result r(PQexec(conn, sql));
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(conn, r.get(), sql);
    return r;
}

}  // namespace kvserver::pq
