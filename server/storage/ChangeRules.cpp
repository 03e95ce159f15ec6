#include "server/storage/ChangeRules_p.h"

#include <algorithm>

#include "server/crypto/Digest.h"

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

// Changes since a user's delivery point beyond which its catch-up is read in pages.
constexpr std::int64_t kLongestHeldCatchUp = 2048;

// The live strokes after `previous` up to the canvas's `last_seq`: held in `out` when they are
// few and small enough, else left to be read in pages.
void catchUp(Ledger& ledger, const CanvasState& canvas, std::int64_t previous,
             std::size_t held_bytes, CatchUp& out) {
    if (canvas.last_seq - previous <= kLongestHeldCatchUp) {
        if (auto held = ledger.liveStrokesAfter(canvas.id, previous, held_bytes)) {
            out.strokes = std::move(*held);
            return;
        }
    }
    out.paged = CanvasAt{canvas.id, canvas.last_seq};
    out.paged_after = previous;
}

CatchUp refused(Denial why) {
    CatchUp out;
    out.refused = why;
    return out;
}

// Whether the change may act as `user`, binding the id when this is the first the storage sees
// of it: to the change's credential, or, for a change without one, to none, which leaves the id
// open to changes without a credential for ever, so that no secret can take it later from a
// client that never sends one. The owner's row serialises two first contacts at once.
bool claim(Ledger& ledger, std::string_view user, const std::string& credential) {
    if (const std::optional<std::string> owner = ledger.owner(user)) return *owner == credential;
    // Strokes under an id without an owner's row were written before open ids had one, and a
    // credential always bound the id it wrote under: these were written without one.
    if (ledger.painted(user)) return credential.empty();
    return ledger.bindOwner(user, credential);
}

// A get_strokes that named its user, with the credential that owns it: the reply showed every
// change up to `seq`. The point never moves back, and a resend of the last command is still
// recognised.
void deliver(Ledger& ledger, std::int64_t canvas, const std::string& user, std::int64_t seq) {
    std::optional<Delivery> known = ledger.delivery(canvas, user);
    // No row at all is a delivery point of 0.
    if (known ? known->delivered >= seq : seq == 0) return;
    Delivery next;
    next.delivered = seq;
    next.previous = seq;
    if (known) next.last_command = std::move(known->last_command);
    ledger.setDelivery(canvas, user, next);
}

}  // namespace

CatchUp applyChange(Ledger& ledger, const Change& change, std::int64_t now_ms) {
    if (change.kind == Change::Kind::Claim)
        return claim(ledger, change.user, change.credential) ? CatchUp{}
                                                             : refused(Denial::NotOwner);
    if (change.kind == Change::Kind::Deliver) {
        // Only the id's owner moves its delivery point (else anyone could make it miss
        // strokes); a user named without a credential is read as no user.
        const bool named = !change.user.empty() && !change.credential.empty();
        if (named && !claim(ledger, change.user, change.credential))
            return refused(Denial::NotOwner);
        // A canvas is made by its first change, never by a read of it.
        const std::optional<CanvasState> canvas = ledger.lockCanvas(change.canvas, now_ms, false);
        CatchUp out;
        if (!canvas) return out;
        out.seq = canvas->last_seq;
        if (named) deliver(ledger, canvas->id, change.user, change.delivered);
        return out;
    }

    const KVStroke& sent = change.stroke;
    const std::string& user = sent.user_name;
    if (!claim(ledger, user, change.credential)) return refused(Denial::NotOwner);
    const bool appending = change.kind == Change::Kind::Append;
    const std::optional<CanvasState> locked = ledger.lockCanvas(change.canvas, now_ms, appending);
    if (!locked) return {};  // a delete on a canvas nobody has seen: nothing to do or to store
    CanvasState canvas = *locked;
    std::optional<Delivery> known = ledger.delivery(canvas.id, user);
    const std::string digest =
        change.command_digest.empty() ? kvcrypto::sha256Hex(change.command) : change.command_digest;
    Delivery next;
    bool duplicate = false;
    if (known && known->last_command == digest) {
        // A resend after a lost reply: nothing is applied again, and the reply starts where the
        // lost one started.
        next.previous = known->previous;
        next.last_command = digest;
        duplicate = appending;
    } else {
        // A user unknown on this canvas gets every live stroke and hears of every deletion.
        next.previous = known ? known->delivered : 0;
        next.last_command = digest;
        if (appending) {
            KVStroke stored = sent;
            stored.server_time = std::max(now_ms, canvas.last_time + 1);
            const std::string text = stored.toString();
            const NewStroke row{
                user, stored.client_time,        stored.server_time, canvas.last_seq + 1,
                text, !change.credential.empty()};
            if (const std::optional<bool> existing = ledger.insertStroke(canvas.id, row)) {
                // A key squatted by another credential stays refused rather than answered with
                // the squatter's stroke as if it were the sender's.
                if (*existing != row.secured) return refused(Denial::KeyTaken);
                duplicate = true;
            } else {
                canvas.last_seq = row.seq;
                canvas.last_time = row.server_time;
                ledger.updateCanvas(canvas, now_ms);
            }
        } else if (ledger.markDeleted(canvas.id, user, sent.client_time, canvas.last_seq + 1)) {
            ++canvas.last_seq;
            ledger.updateCanvas(canvas, now_ms);
        } else {
            // A delete that changes nothing stores nothing, not even the user's delivery point:
            // its reply is empty, and the next reply carries what this one would have.
            CatchUp out;
            out.seq = canvas.last_seq;
            return out;
        }
    }
    CatchUp out;
    catchUp(ledger, canvas, next.previous, change.held_bytes, out);
    // A resend's stroke was stored before the catch-up began, so it comes first, also before
    // strokes left to be paged.
    if (duplicate) echoStoredStroke(ledger, canvas.id, sent, next.previous, out.strokes);
    out.deleted = ledger.deletedByOthersAfter(canvas.id, next.previous, user);
    next.delivered = canvas.last_seq;
    out.seq = canvas.last_seq;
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
