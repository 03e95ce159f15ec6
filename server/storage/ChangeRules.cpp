#include "server/storage/ChangeRules_p.h"

#include <algorithm>

namespace kvserver {

namespace {

StrokeKey keyOf(const std::string& stored) {
    const KVStroke stroke(stored);
    return {stroke.server_time, stroke.client_time};
}

// An append of a key that is stored already still brings its stroke back, so that the client
// replaces its provisional copy, even when the user was sent that stroke before.
void echoStoredStroke(Ledger& ledger, std::int64_t canvas, const KVStroke& sent,
                      std::int64_t previous, std::vector<std::string>& strokes) {
    auto stored = ledger.liveStroke(canvas, sent.user_name, sent.client_time);
    if (!stored || stored->first > previous) return;  // deleted, or in the catch-up already
    const StrokeKey key = keyOf(stored->second);
    const auto at = std::find_if(strokes.begin(), strokes.end(),
                                 [&](const std::string& s) { return key < keyOf(s); });
    strokes.insert(at, std::move(stored->second));
}

}  // namespace

CatchUp applyChange(Ledger& ledger, const Change& change, std::int64_t now_ms) {
    CanvasState canvas = ledger.lockCanvas(change.canvas, now_ms);
    CatchUp out;
    if (change.kind == Change::Kind::Register) {
        out.strokes = ledger.liveStrokesAfter(canvas.id, 0);
        return out;
    }

    const KVStroke& sent = change.stroke;
    const std::string& user = sent.user_name;
    std::optional<Delivery> known = ledger.delivery(canvas.id, user);
    Delivery next;
    bool duplicate = false;
    if (known && ledger.isLastCommand(*known, change.command)) {
        // A resend after a lost reply: nothing is applied again, and the reply starts where the
        // lost one started.
        next.previous = known->previous;
        next.last_command = change.command;
        duplicate = change.kind == Change::Kind::Append;
    } else {
        // A user unknown on this canvas gets every live stroke and hears of every deletion.
        next.previous = known ? known->delivered : 0;
        next.last_command = change.command;
        if (change.kind == Change::Kind::Append) {
            KVStroke stored = sent;
            stored.server_time = std::max(now_ms, canvas.last_time + 1);
            const std::string text = stored.toString();
            const NewStroke row{user, stored.client_time, stored.server_time, canvas.last_seq + 1,
                                text};
            if (ledger.insertStroke(canvas.id, row)) {
                canvas.last_seq = row.seq;
                canvas.last_time = row.server_time;
                ledger.updateCanvas(canvas, now_ms);
            } else {
                duplicate = true;
            }
        } else if (ledger.markDeleted(canvas.id, user, sent.client_time, canvas.last_seq + 1)) {
            ++canvas.last_seq;
            ledger.updateCanvas(canvas, now_ms);
        }
    }

    out.strokes = ledger.liveStrokesAfter(canvas.id, next.previous);
    if (duplicate) echoStoredStroke(ledger, canvas.id, sent, next.previous, out.strokes);
    out.deleted = ledger.deletedByOthersAfter(canvas.id, next.previous, user);
    next.delivered = canvas.last_seq;
    ledger.setDelivery(canvas.id, user, next);
    return out;
}

std::vector<CatchUp> LedgerConnection::apply(const std::vector<Change>& changes,
                                             std::int64_t now_ms) {
    std::vector<CatchUp> results;
    results.reserve(changes.size());
    begin();
    try {
        for (const Change& change : changes) results.push_back(applyChange(*this, change, now_ms));
        commit();
    } catch (...) {
        rollback();
        throw;
    }
    return results;
}

}  // namespace kvserver
