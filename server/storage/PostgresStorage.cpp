#include "server/storage/PostgresStorage.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/storage/ChangeRules_p.h"
#include "server/storage/PostgresConn_p.h"
#include "server/storage/PostgresHints_p.h"
#include "server/storage/Schema_p.h"
#include "server/storage/SearchKey_p.h"

namespace kvserver {

namespace {

using namespace pq;

constexpr Oid kInt8 = 20;
constexpr Oid kBytea = 17;

// Every parameter goes in binary: integers as 8 big-endian bytes, texts as raw bytes. Owns its
// bytes, so that a statement can wait to be sent with the next one.
class Params {
  public:
    Params& integer(std::int64_t v) {
        std::string be(8, '\0');
        const auto u = std::uint64_t(v);
        for (std::size_t i = 0; i < 8; ++i) be[i] = char(u >> (56 - 8 * i));
        return add(std::move(be), kInt8);
    }
    Params& bytes(std::string_view v) { return add(std::string(v), kBytea); }

    // PQexecPrepared or, in a pipeline, PQsendQueryPrepared with these parameters.
    template <class Call>
    auto pass(Call call) const {
        std::array<const char*, kMax> values{};
        std::array<int, kMax> lengths{}, formats{};
        for (std::size_t i = 0; i < n_; ++i) {
            values[i] = data_[i].data();
            lengths[i] = int(data_[i].size());
            formats[i] = 1;
        }
        return call(int(n_), types_.data(), values.data(), lengths.data(), formats.data());
    }

  private:
    static constexpr std::size_t kMax = 7;
    Params& add(std::string value, Oid type) {
        data_[n_] = std::move(value);
        types_[n_] = type;
        ++n_;
        return *this;
    }
    std::size_t n_ = 0;
    std::array<std::string, kMax> data_;
    std::array<Oid, kMax> types_{};
};

std::int64_t integerAt(const PGresult* r, int row, int column) {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column));
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    return std::int64_t(u);
}

std::string bytesAt(const PGresult* r, int row, int column) {
    return std::string(PQgetvalue(r, row, column), std::size_t(PQgetlength(r, row, column)));
}

// The statements of a connection, prepared once by name.
struct Sql {
    const char* name;
    const char* text;
};
constexpr Sql kFindCanvas{"find_canvas",
                          "SELECT id, last_seq, last_time FROM canvases WHERE name=$1 FOR UPDATE"};
constexpr Sql kPeekCanvas{"peek_canvas", "SELECT id, last_seq FROM canvases WHERE name=$1"};
constexpr Sql kOwner{"owner", "SELECT credential FROM owners WHERE user_name=$1"};
constexpr Sql kBindOwner{"bind_owner",
                         "INSERT INTO owners(user_name, credential) VALUES($1, $2) "
                         "ON CONFLICT DO NOTHING"};
constexpr Sql kPainted{"painted", "SELECT 1 FROM painters WHERE user_name=$1 LIMIT 1"};
constexpr Sql kTouch{"touch", "UPDATE kelvaro_schema SET version=version"};
constexpr Sql kAddCanvas{"add_canvas",
                         "INSERT INTO canvases(name, active_at, name_key) VALUES($1, $2, $3) "
                         "ON CONFLICT(name) DO NOTHING"};
constexpr Sql kUpdateCanvas{
    "update_canvas", "UPDATE canvases SET last_seq=$2, last_time=$3, active_at=$4 WHERE id=$1"};
constexpr Sql kDelivery{"delivery",
                        "SELECT delivered, previous, last_command FROM deliveries "
                        "WHERE canvas=$1 AND user_name=$2"};
constexpr Sql kSetDelivery{
    "set_delivery",
    "INSERT INTO deliveries(canvas, user_name, delivered, previous, last_command) "
    "VALUES($1, $2, $3, $4, $5) ON CONFLICT(canvas, user_name) DO UPDATE SET "
    "delivered=excluded.delivered, previous=excluded.previous, last_command=excluded.last_command"};
// The inserted count, and the `secured` of a stroke stored under that key before: the query
// beside the insert sees the table as it was before the statement.
constexpr Sql kInsertStroke{
    "insert_stroke",
    "WITH added AS (INSERT INTO strokes(canvas, user_name, client_time, server_time, seq, body, "
    "secured) VALUES($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING RETURNING 1) "
    "SELECT (SELECT count(*) FROM added), (SELECT secured FROM strokes WHERE canvas=$1 AND "
    "user_name=$2 AND client_time=$3)"};
constexpr Sql kAddPainter{"add_painter",
                          "INSERT INTO painters(user_name, canvas, user_key) VALUES($1, $2, $3) "
                          "ON CONFLICT DO NOTHING"};
constexpr Sql kLiveStroke{"live_stroke",
                          "SELECT seq, body FROM strokes WHERE canvas=$1 AND user_name=$2 AND "
                          "client_time=$3 AND deleted_seq IS NULL"};
constexpr Sql kMarkDeleted{"mark_deleted",
                           "UPDATE strokes SET deleted_seq=$4 WHERE canvas=$1 AND user_name=$2 "
                           "AND client_time=$3 AND deleted_seq IS NULL"};
// Reads that stop at a number of bytes give the rows whose bytes before them are under $N: the
// row that reaches it is the last one sent, and the bodies after it are never fetched.
constexpr Sql kStrokesAfter{"strokes_after",
                            "SELECT body FROM (SELECT seq, body, sum(octet_length(body)) OVER "
                            "(ORDER BY seq) - octet_length(body) AS before FROM strokes WHERE "
                            "canvas=$1 AND seq>$2 AND deleted_seq IS NULL) s WHERE before<$3 "
                            "ORDER BY seq"};
constexpr Sql kDeletedAfter{"deleted_after",
                            "SELECT body FROM strokes WHERE canvas=$1 AND deleted_seq>$2 AND "
                            "user_name<>$3 ORDER BY deleted_seq DESC LIMIT 1"};
// Strokes live at a past state: appended by then, and not deleted, or deleted since.
constexpr Sql kStrokesAt{"strokes_at",
                         "SELECT seq, body FROM (SELECT seq, body, sum(octet_length(body)) OVER "
                         "(ORDER BY seq) - octet_length(body) AS before FROM strokes WHERE "
                         "canvas=$1 AND seq>$2 AND seq<=$3 AND (deleted_seq IS NULL OR "
                         "deleted_seq>$3) ORDER BY seq LIMIT $4) s WHERE before<$5 ORDER BY seq"};
constexpr Sql kDeletedSince{"deleted_since",
                            "SELECT 1 FROM strokes WHERE canvas=$1 AND deleted_seq>$2 AND "
                            "deleted_seq<=$3 AND seq<=$2 LIMIT 1"};
constexpr Sql kAllStrokes{"all_strokes",
                          "SELECT body FROM strokes WHERE canvas=$1 AND deleted_seq IS NULL "
                          "ORDER BY seq"};
// Both read an index range (Schema.cpp): a search costs what it finds.
constexpr Sql kSearchAll{"search_all",
                         "SELECT name, last_time, NULL::bytea FROM canvases WHERE last_seq > 0 "
                         "ORDER BY active_at DESC, id DESC LIMIT $1"};
// The painter is looked up only for a canvas listed for its painters, among those that matched.
constexpr Sql kSearchNick{"search_nick",
                          "SELECT name, last_time, CASE WHEN name_key>=$1 AND name_key<$2 "
                          "THEN NULL ELSE (SELECT p.user_name FROM painters p WHERE "
                          "p.user_key>=$1 AND p.user_key<$2 AND p.canvas=canvases.id "
                          "ORDER BY p.user_key LIMIT 1) "
                          "END FROM canvases WHERE id IN ("
                          "SELECT id FROM canvases WHERE name_key>=$1 AND name_key<$2 AND "
                          "last_seq > 0 UNION "
                          "SELECT canvas FROM painters WHERE user_key>=$1 AND user_key<$2) "
                          "AND last_seq > 0 ORDER BY active_at DESC, id DESC LIMIT $3"};
constexpr Sql kCanvasSeq{"canvas_seq", "SELECT id, last_seq FROM canvases WHERE name=$1"};
// Each side is read in order along its own index and cut at the limit before the two are
// merged, so that a catch-up costs what it sends, however long the history.
constexpr Sql kChangesAfter{
    "changes_after",
    "WITH c AS (SELECT id FROM canvases WHERE name=$1), m AS ("
    "(SELECT seq, 0::int8 AS deleted, body FROM strokes WHERE canvas=(SELECT id FROM c) AND "
    "seq>$2 ORDER BY seq LIMIT $3) UNION ALL "
    "(SELECT deleted_seq, 1::int8, body FROM strokes WHERE canvas=(SELECT id FROM c) AND "
    "deleted_seq>$2 ORDER BY deleted_seq LIMIT $3) ORDER BY 1 LIMIT $3) "
    "SELECT seq, deleted, body FROM (SELECT seq, deleted, body, sum(octet_length(body)) OVER "
    "(ORDER BY seq) - octet_length(body) AS before FROM m) w WHERE before<$4 ORDER BY seq"};
// The hint to the other processes: delivered at commit, and only if the change commits. The
// canvas id goes in hexadecimal, since a payload must be text in the database's encoding.
constexpr Sql kNotify{
    "notify", "SELECT pg_notify('kelvaro_changes', $1::bigint::text || ' ' || encode($2, 'hex'))"};
constexpr Sql kAll[] = {kFindCanvas,   kPeekCanvas,   kOwner,        kBindOwner,   kPainted,
                        kTouch,        kAddCanvas,    kUpdateCanvas, kDelivery,    kSetDelivery,
                        kInsertStroke, kAddPainter,   kLiveStroke,   kMarkDeleted, kStrokesAfter,
                        kDeletedAfter, kStrokesAt,    kAllStrokes,   kSearchAll,   kSearchNick,
                        kCanvasSeq,    kChangesAfter, kNotify,       kDeletedSince};

class PostgresConnection final : public LedgerConnection {
  public:
    PostgresConnection(std::string conninfo, int timeout_ms)
        : conninfo_(std::move(conninfo)), timeout_ms_(timeout_ms) {
        reconnect();
    }

    std::optional<std::vector<std::string>> strokes(std::string_view canvas) override {
        ensureConnected();
        const Result found = exec(kPeekCanvas, Params().bytes(canvas));
        if (PQntuples(found.get()) == 0) return std::nullopt;
        return texts(exec(kAllStrokes, Params().integer(integerAt(found.get(), 0, 0))));
    }

    std::optional<CanvasAt> canvasAt(std::string_view canvas) override {
        ensureConnected();
        const Result found = exec(kPeekCanvas, Params().bytes(canvas));
        if (PQntuples(found.get()) == 0) return std::nullopt;
        return CanvasAt{integerAt(found.get(), 0, 0), integerAt(found.get(), 0, 1)};
    }

    bool deletedSince(const CanvasAt& at, std::int64_t since) override {
        ensureConnected();
        return PQntuples(exec(kDeletedSince, Params().integer(at.id).integer(since).integer(at.seq))
                             .get()) > 0;
    }

    StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                         std::size_t max_bytes) override {
        ensureConnected();
        const Result r = exec(kStrokesAt, Params()
                                              .integer(at.id)
                                              .integer(after)
                                              .integer(at.seq)
                                              .integer(bound(max_strokes))
                                              .integer(bound(max_bytes)));
        StrokePage page;
        const int rows = PQntuples(r.get());
        page.strokes.reserve(std::size_t(rows));
        for (int i = 0; i < rows; ++i) {
            page.last = integerAt(r.get(), i, 0);
            page.strokes.push_back(bytesAt(r.get(), i, 1));
        }
        return page;
    }

    void probe() override {
        ensureConnected();
        run(conn_.get(), "BEGIN");
        try {
            exec(kTouch, Params());
            run(conn_.get(), "COMMIT");
        } catch (...) {
            if (PQstatus(conn_.get()) == CONNECTION_OK) Result(PQexec(conn_.get(), "ROLLBACK"));
            throw;
        }
    }

    std::vector<FoundCanvas> searchCanvasRows(std::string_view nickname,
                                              std::size_t limit) override {
        ensureConnected();
        const auto count = std::int64_t(limit);
        const std::string key = searchKey(nickname);
        const Result r =
            nickname.empty()
                ? exec(kSearchAll, Params().integer(count))
                : exec(kSearchNick, Params().bytes(key).bytes(prefixEnd(key)).integer(count));
        std::vector<FoundCanvas> rows;
        for (int i = 0; i < PQntuples(r.get()); ++i)
            rows.push_back(
                {bytesAt(r.get(), i, 0), integerAt(r.get(), i, 1), bytesAt(r.get(), i, 2)});
        return rows;
    }

    std::optional<CanvasSnapshot> snapshot(std::string_view canvas) override {
        ensureConnected();
        // One snapshot for both reads: the strokes are those of the number read beside them.
        run(conn_.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
        try {
            std::optional<CanvasSnapshot> out;
            const Result found = exec(kCanvasSeq, Params().bytes(canvas));
            if (PQntuples(found.get()) == 1) {
                out = CanvasSnapshot{integerAt(found.get(), 0, 1), {}};
                out->strokes =
                    texts(exec(kAllStrokes, Params().integer(integerAt(found.get(), 0, 0))));
            }
            run(conn_.get(), "COMMIT");
            return out;
        } catch (...) {
            if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK)
                Result(PQexec(conn_.get(), "ROLLBACK"));
            throw;
        }
    }

    std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                           std::size_t limit, std::size_t max_bytes) override {
        ensureConnected();
        const Result r = exec(
            kChangesAfter,
            Params().bytes(canvas).integer(seq).integer(bound(limit)).integer(bound(max_bytes)));
        std::vector<StoredChange> out;
        const int rows = PQntuples(r.get());
        out.reserve(std::size_t(rows));
        for (int i = 0; i < rows; ++i) {
            out.push_back(StoredChange{integerAt(r.get(), i, 0), integerAt(r.get(), i, 1) != 0,
                                       bytesAt(r.get(), i, 2)});
        }
        return out;
    }

    std::int64_t currentSeq(std::string_view canvas) override {
        ensureConnected();
        const Result r = exec(kCanvasSeq, Params().bytes(canvas));
        return PQntuples(r.get()) == 1 ? integerAt(r.get(), 0, 1) : 0;
    }

  protected:
    void begin() override {
        ensureConnected();
        names_.clear();
        deferred_.clear();
        hints_.clear();
        begin_pending_ = true;
    }
    void commit() override { roundTrip(nullptr, nullptr); }
    void rollback() noexcept override {
        deferred_.clear();
        hints_.clear();
        if (std::exchange(begin_pending_, false)) return;  // nothing was sent
        if (PQstatus(conn_.get()) == CONNECTION_OK) Result(PQexec(conn_.get(), "ROLLBACK"));
    }

    std::optional<CanvasState> lockCanvas(std::string_view canvas, std::int64_t now_ms,
                                          bool create) override {
        // The row lock serialises the changes of one canvas across every process; a canvas
        // made by two processes at once is inserted once, the other waits and finds it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Result r = exec(kFindCanvas, Params().bytes(canvas));
            if (PQntuples(r.get()) == 1) {
                const CanvasState state{integerAt(r.get(), 0, 0), integerAt(r.get(), 0, 1),
                                        integerAt(r.get(), 0, 2)};
                names_[state.id].assign(canvas);
                return state;
            }
            if (!create) return std::nullopt;
            exec(kAddCanvas, Params().bytes(canvas).integer(now_ms).bytes(searchKey(canvas)));
        }
        throw StorageError("PostgreSQL: the canvas row could not be created");
    }

    void updateCanvas(const CanvasState& state, std::int64_t active_at) override {
        defer(kUpdateCanvas, Params()
                                 .integer(state.id)
                                 .integer(state.last_seq)
                                 .integer(state.last_time)
                                 .integer(active_at));
        hints_.push_back(Params().integer(state.last_seq).bytes(names_.at(state.id)));
    }

    std::optional<Delivery> delivery(std::int64_t canvas, std::string_view user) override {
        const Result r = exec(kDelivery, Params().integer(canvas).bytes(user));
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return Delivery{integerAt(r.get(), 0, 0), integerAt(r.get(), 0, 1), bytesAt(r.get(), 0, 2)};
    }

    void setDelivery(std::int64_t canvas, std::string_view user,
                     const Delivery& delivery) override {
        defer(kSetDelivery, Params()
                                .integer(canvas)
                                .bytes(user)
                                .integer(delivery.delivered)
                                .integer(delivery.previous)
                                .bytes(delivery.last_command));
    }

    std::optional<std::string> owner(std::string_view user) override {
        const Result r = exec(kOwner, Params().bytes(user));
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return bytesAt(r.get(), 0, 0);
    }

    bool bindOwner(std::string_view user, std::string_view credential) override {
        // Of two processes binding one id at once, the second waits for the first and then
        // reads its credential.
        defer(kBindOwner, Params().bytes(user).bytes(credential));
        return owner(user) == std::string(credential);
    }

    bool painted(std::string_view user) override {
        return PQntuples(exec(kPainted, Params().bytes(user)).get()) > 0;
    }

    std::optional<bool> insertStroke(std::int64_t canvas, const NewStroke& stroke) override {
        const Result r = exec(kInsertStroke, Params()
                                                 .integer(canvas)
                                                 .bytes(stroke.user)
                                                 .integer(stroke.client_time)
                                                 .integer(stroke.server_time)
                                                 .integer(stroke.seq)
                                                 .bytes(stroke.stored)
                                                 .integer(stroke.secured ? 1 : 0));
        if (integerAt(r.get(), 0, 0) == 0) return integerAt(r.get(), 0, 1) != 0;
        defer(kAddPainter,
              Params().bytes(stroke.user).integer(canvas).bytes(searchKey(stroke.user)));
        return std::nullopt;
    }

    std::optional<std::pair<std::int64_t, std::string>> liveStroke(
        std::int64_t canvas, std::string_view user, std::int64_t client_time) override {
        const Result r =
            exec(kLiveStroke, Params().integer(canvas).bytes(user).integer(client_time));
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return std::make_pair(integerAt(r.get(), 0, 0), bytesAt(r.get(), 0, 1));
    }

    bool markDeleted(std::int64_t canvas, std::string_view user, std::int64_t client_time,
                     std::int64_t seq) override {
        const Result r = exec(
            kMarkDeleted, Params().integer(canvas).bytes(user).integer(client_time).integer(seq));
        return std::strcmp(PQcmdTuples(r.get()), "1") == 0;
    }

    std::optional<std::vector<std::string>> liveStrokesAfter(std::int64_t canvas, std::int64_t seq,
                                                             std::size_t max_bytes) override {
        // The rows sent end with the first one that passes max_bytes, if one does.
        std::vector<std::string> strokes = texts(exec(
            kStrokesAfter, Params().integer(canvas).integer(seq).integer(bound(max_bytes) + 1)));
        std::size_t bytes = 0;
        for (const std::string& stroke : strokes) bytes += stroke.size();
        if (bytes > max_bytes) return std::nullopt;
        return strokes;
    }

    std::optional<std::string> deletedByOthersAfter(std::int64_t canvas, std::int64_t seq,
                                                    std::string_view user) override {
        const Result r = exec(kDeletedAfter, Params().integer(canvas).integer(seq).bytes(user));
        if (PQntuples(r.get()) == 0) return std::nullopt;
        return bytesAt(r.get(), 0, 0);
    }

  private:
    // A count or a number of bytes as a bigint parameter; one kept below the largest, so that
    // a bound one more than it still fits.
    static std::int64_t bound(std::size_t n) {
        return std::int64_t(std::min<std::size_t>(n, std::size_t(INT64_MAX - 1)));
    }

    // A connection lost to a restart of the database is opened again by the next request.
    void ensureConnected() {
        if (PQstatus(conn_.get()) != CONNECTION_OK) reconnect();
    }

    void reconnect() {
        conn_.reset();
        Conn conn = connectTo(conninfo_, timeout_ms_);
        // Durable before the reply, whatever the database's default; and plans made for the
        // actual values, so that a catch-up of a few strokes never scans a large canvas.
        run(conn.get(), "SET synchronous_commit = on");
        run(conn.get(), "SET plan_cache_mode = force_custom_plan");
        run(conn.get(), "SET default_transaction_isolation = 'read committed'");
        // A lock held elsewhere, or a statement that hangs, ends in an error within the
        // storage's time limit rather than holding the request without bound.
        const std::string limit = std::to_string(timeout_ms_);
        run(conn.get(), ("SET lock_timeout = " + limit).c_str());
        run(conn.get(), ("SET statement_timeout = " + limit).c_str());
        for (const Sql& sql : kAll) {
            const Result r(PQprepare(conn.get(), sql.name, sql.text, 0, nullptr));
            if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
                fail(conn.get(), r.get(), sql.name);
        }
        conn_ = std::move(conn);
    }

    // A statement whose result is needed now: sent together with the BEGIN and the deferred
    // statements before it, if any, in one round trip.
    Result exec(const Sql& sql, const Params& p) { return roundTrip(&sql, &p); }

    // A statement whose result nobody reads: it waits for the next round trip. An error in it
    // surfaces there, and the transaction is rolled back all the same.
    void defer(const Sql& sql, Params p) { deferred_.push_back(Deferred{&sql, std::move(p)}); }

    // Sends what is waiting and then `sql` (or COMMIT when `sql` is null), and gives the last
    // result. Several statements go in one pipeline, so that a change costs a few round trips
    // to the database rather than one per statement.
    Result roundTrip(const Sql* sql, const Params* p) {
        PGconn* c = conn_.get();
        const auto send = [&](const Sql* s, const Params* params) {
            return params->pass(
                [&](int n, const Oid*, const char* const* v, const int* l, const int* f) {
                    return PQsendQueryPrepared(c, s->name, n, v, l, f, 1);
                });
        };
        if (!begin_pending_ && deferred_.empty() && hints_.empty()) {
            if (sql == nullptr) return run(c, "COMMIT");
            Result r(
                p->pass([&](int n, const Oid*, const char* const* v, const int* l, const int* f) {
                    return PQexecPrepared(c, sql->name, n, v, l, f, 1);
                }));
            check(r, sql->name);
            return r;
        }
        std::vector<const char*> names;
        if (PQenterPipelineMode(c) != 1) fail(c, nullptr, "pipeline");
        bool sent = true;
        if (begin_pending_) {
            sent = sent && PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 1);
            names.push_back("BEGIN");
        }
        for (const Deferred& d : deferred_) {
            sent = sent && send(d.sql, &d.params);
            names.push_back(d.sql->name);
        }
        if (sql != nullptr) {
            sent = sent && send(sql, p);
            names.push_back(sql->name);
        } else {
            sent = sent && PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1);
            names.push_back("COMMIT");
        }
        // The hints to the other processes follow in a transaction of their own. A NOTIFY holds
        // the database's one notification lock from before its commit until the commit is
        // flushed, so that in the change's own transaction it would make every writer of every
        // process commit one at a time, each waiting for its own disk sync. The change is
        // durable once its COMMIT is; the hint need not wait for a sync. Whatever befalls the
        // hints is not the change's: their results are not counted.
        const std::size_t counted = names.size();
        if (sql == nullptr && !hints_.empty()) {
            for (const char* step : {"BEGIN", "SET LOCAL synchronous_commit TO off"}) {
                sent = sent && PQsendQueryParams(c, step, 0, nullptr, nullptr, nullptr, nullptr, 1);
                names.push_back(step);
            }
            for (const Params& hint : hints_) {
                sent = sent && send(&kNotify, &hint);
                names.push_back(kNotify.name);
            }
            sent = sent && PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 1);
            names.push_back("COMMIT");
            hints_.clear();
        }
        begin_pending_ = false;
        deferred_.clear();
        if (!sent || PQpipelineSync(c) != 1) {
            conn_.reset();  // a connection in an unknown state is opened anew
            throw StorageError("PostgreSQL: cannot send to the database");
        }
        // Each statement gives its result and then a null; the sync point ends the pipeline.
        Result last;
        std::string error;
        bool hint_failed = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            Result r(PQgetResult(c));
            const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                if (i >= counted)
                    hint_failed = true;
                else if (error.empty())
                    error = std::string(names[i]) + ": " + errorText(c, r.get());
            }
            while (PGresult* rest = PQgetResult(c)) PQclear(rest);
            if (i < counted) last = std::move(r);
        }
        const Result sync(PQgetResult(c));
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
            PQexitPipelineMode(c) != 1) {
            conn_.reset();
            throw StorageError("PostgreSQL: the pipeline did not end: " + error);
        }
        // A hint that failed leaves its transaction open and aborted.
        if (hint_failed) Result(PQexec(c, "ROLLBACK"));
        if (!error.empty()) throw StorageError("PostgreSQL: " + error);
        return last;
    }

    void check(const Result& r, const char* what) {
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(conn_.get(), r.get(), what);
    }

    static std::vector<std::string> texts(const Result& r) {
        std::vector<std::string> out;
        const int rows = PQntuples(r.get());
        out.reserve(std::size_t(rows));
        for (int i = 0; i < rows; ++i) out.push_back(bytesAt(r.get(), i, 0));
        return out;
    }

    struct Deferred {
        const Sql* sql;
        Params params;
    };

    std::string conninfo_;
    int timeout_ms_;
    Conn conn_;
    bool begin_pending_ = false;  // BEGIN goes with the transaction's first statement
    std::vector<Deferred> deferred_;
    std::vector<Params> hints_;  // the open transaction's NOTIFYs, sent after its COMMIT
    std::unordered_map<std::int64_t, std::string> names_;  // the open transaction's canvases
};

void createOrCheckSchema(const std::string& conninfo) {
    const Conn conn = connectTo(conninfo);
    run(conn.get(), "BEGIN");
    // Processes starting together take turns: one creates the schema, the others find it.
    run(conn.get(), "SELECT pg_advisory_xact_lock(7236411520399182641)");
    const Result exists = run(conn.get(), "SELECT to_regclass('kelvaro_schema') IS NOT NULL");
    if (std::strcmp(PQgetvalue(exists.get(), 0, 0), "t") != 0) {
        run(conn.get(), schemaSql(kPostgresDialect).c_str());
    } else {
        const Result v = run(conn.get(), "SELECT max(version) FROM kelvaro_schema");
        const std::string found = PQgetvalue(v.get(), 0, 0);
        if (found != std::to_string(kSchemaVersion)) {
            const std::string migration = migrationSql(found, kPostgresDialect);
            if (migration.empty()) throw unknownSchemaVersion(found);
            run(conn.get(), migration.c_str());
            // Version 1 kept the text of each user's last command where later versions keep
            // its digest: converted, so that a resend of a command made before the upgrade is
            // still known for one.
            if (found == "1")
                run(conn.get(),
                    "UPDATE deliveries SET "
                    "last_command=convert_to(encode(sha256(last_command), 'hex'), 'UTF8')");
        }
    }
    run(conn.get(), "COMMIT");
}

class PostgresStorage final : public Storage {
  public:
    PostgresStorage(std::string conninfo, std::size_t connections, int timeout_ms)
        : conninfo_(std::move(conninfo)),
          connections_(connections == 0 ? 1 : connections),
          timeout_ms_(timeout_ms) {
        createOrCheckSchema(conninfo_);
    }
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<PostgresConnection>(conninfo_, timeout_ms_);
    }
    std::string setting(std::string_view name, std::string_view candidate) override {
        const Conn conn = connectTo(conninfo_);
        const std::string n(name), v(candidate);
        const char* values[] = {n.c_str(), v.c_str()};
        const int lengths[] = {int(n.size()), int(v.size())};
        const int formats[] = {1, 1};
        // A process that stores the same setting at the same moment is waited for; its row is
        // then seen by the second attempt.
        for (int attempt = 0;; ++attempt) {
            const Result r(PQexecParams(
                conn.get(),
                "WITH added AS (INSERT INTO settings(name, value) VALUES($1::bytea, $2::bytea) "
                "ON CONFLICT DO NOTHING RETURNING value) "
                "SELECT value FROM added UNION ALL SELECT value FROM settings WHERE name=$1::bytea",
                2, nullptr, values, lengths, formats, 1));
            if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) > 0)
                return bytesAt(r.get(), 0, 0);
            if (attempt > 0) fail(conn.get(), r.get(), "setting");
        }
    }
    // Each change is its own transaction; concurrency comes from many connections, and the
    // database groups their commits itself.
    std::size_t writers() const override { return connections_; }
    std::size_t maxBatch() const override { return 1; }

    std::unique_ptr<ChangeHints> listenForChanges(HintHandlers handlers) override {
        return listenForPostgresHints(conninfo_, std::move(handlers));
    }

  private:
    std::string conninfo_;
    std::size_t connections_;
    int timeout_ms_;
};

}  // namespace

std::unique_ptr<Storage> makePostgresStorage(const std::string& conninfo, std::size_t connections,
                                             int timeout_ms) {
    return std::make_unique<PostgresStorage>(conninfo, connections, timeout_ms);
}

}  // namespace kvserver
