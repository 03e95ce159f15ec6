// The rules of a change, written once for every backend: which strokes a user is sent, what
// makes a resend, how server times and sequence numbers are given. They run inside an open
// transaction of a backend, through the primitive reads and writes of Ledger.
//
// Every append and every delete that changes something takes the next sequence number of its
// canvas; a stroke records the number of its append and, once deleted, of its delete. Per
// (canvas, user) the ledger keeps the number delivered to that user after its last command,
// the number before it and a digest of the command's text, so that a resend is answered from the
// same point. A get_strokes that names its user moves that user's delivery point to the state
// its reply showed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/storage/Storage.h"

namespace kvserver {

struct CanvasState {
    std::int64_t id = 0;
    std::int64_t last_seq = 0;   // sequence number of the canvas's last change, 0 for none
    std::int64_t last_time = 0;  // server_time of its last stored stroke, 0 for none
};

struct Delivery {
    std::int64_t delivered = 0;  // every change up to this number has been sent to the user
    std::int64_t previous = 0;   // `delivered` before the last command
    std::string last_command;    // SHA-256 of the last command line, in hexadecimal
};

struct NewStroke {
    std::string_view user;
    std::int64_t client_time = 0;
    std::int64_t server_time = 0;
    std::int64_t seq = 0;
    std::string_view stored;  // the canonical text, server_time included
    bool secured = false;     // written with a credential
};

// Reads and writes inside one open transaction. Callers hold the canvas (lockCanvas) before
// they touch anything that belongs to it, which serialises the changes of one canvas even
// across processes.
class Ledger {
  public:
    virtual ~Ledger() = default;
    // The canvas, locked until the transaction ends; an unknown one is created (with activity
    // time `now_ms`) when `create` is set, else nothing.
    virtual std::optional<CanvasState> lockCanvas(std::string_view canvas, std::int64_t now_ms,
                                                  bool create) = 0;
    virtual void updateCanvas(const CanvasState& state, std::int64_t active_at) = 0;
    virtual std::optional<Delivery> delivery(std::int64_t canvas, std::string_view user) = 0;
    virtual void setDelivery(std::int64_t canvas, std::string_view user,
                             const Delivery& delivery) = 0;
    // The credential that owns a user id, if one does; empty for an id open to changes without
    // a credential.
    virtual std::optional<std::string> owner(std::string_view user) = 0;
    // Makes `credential` (empty: none) the owner of an id that has none; false when another
    // owns it already.
    virtual bool bindOwner(std::string_view user, std::string_view credential) = 0;
    // Whether a stroke was ever stored under the id, on any canvas.
    virtual bool painted(std::string_view user) = 0;
    // Stores the stroke and gives nothing; or, storing nothing, when the canvas holds a stroke
    // (live or deleted) of that key, whether that one was written with a credential.
    virtual std::optional<bool> insertStroke(std::int64_t canvas, const NewStroke& stroke) = 0;
    // The stored text and append number of the live stroke of that key, if there is one.
    virtual std::optional<std::pair<std::int64_t, std::string>> liveStroke(
        std::int64_t canvas, std::string_view user, std::int64_t client_time) = 0;
    // False when no live stroke has that key.
    virtual bool markDeleted(std::int64_t canvas, std::string_view user, std::int64_t client_time,
                             std::int64_t seq) = 0;
    // Live strokes appended after `seq`, in (server_time, client_time) order; nullopt as soon as
    // their texts pass `max_bytes`, so that a long catch-up is never read whole.
    virtual std::optional<std::vector<std::string>> liveStrokesAfter(std::int64_t canvas,
                                                                     std::int64_t seq,
                                                                     std::size_t max_bytes) = 0;
    // The stored text of the last stroke of someone other than `user` deleted after `seq`.
    virtual std::optional<std::string> deletedByOthersAfter(std::int64_t canvas, std::int64_t seq,
                                                            std::string_view user) = 0;
};

CatchUp applyChange(Ledger& ledger, const Change& change, std::int64_t now_ms);

// A connection whose apply() runs the changes through applyChange between begin() and commit().
class LedgerConnection : public StorageConnection, protected Ledger {
  public:
    std::vector<CatchUp> apply(const std::vector<Change>& changes, std::int64_t now_ms) final;

  protected:
    virtual void begin() = 0;
    virtual void commit() = 0;  // durable on return
    virtual void rollback() noexcept = 0;
};

}  // namespace kvserver
