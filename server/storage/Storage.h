// The storage of kelvaro-server: one interface, three backends (memory for tests, SQLite,
// PostgreSQL). A Storage hands out connections; each connection is used by one thread at a time.
// Every change runs the same rules (ChangeRules_p.h) inside one transaction of its backend, so the
// backends differ only in how they read and write, never in what the clients are told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/KVStroke.h"

namespace kvserver {

// A change to a canvas, already checked by the protocol's parser.
//
// A user id belongs to the credential of the first change that names it, a get_strokes
// included: from then on only that credential writes under it, and a get_strokes moves its
// delivery point only with it. An id first written under without a credential stays open to
// changes without one, and no credential can have it.
struct Change {
    enum class Kind {
        Append,   // store `stroke` unless its key is stored already; the first makes the canvas
        Delete,   // mark the stroke with `stroke`'s key deleted
        Deliver,  // `user` was sent every live stroke up to sequence number `delivered`
        Claim,    // may `credential` act as `user`? Binds the id as a first write would; no canvas
    };
    Kind kind = Kind::Append;
    std::string canvas;
    KVStroke stroke;      // Append and Delete; its user_name is the user the reply is for
    std::string command;  // the whole command line, to recognise a resend
    // The SHA-256 of `command` in hexadecimal, when the caller has it already (made before the
    // change reaches the writer); empty: the rules compute it.
    std::string command_digest{};
    // The keyed hash of the caller's secret, empty for a caller without one. Never the secret.
    std::string credential{};
    // Deliver and Claim: the user a get_strokes, a preview or a stream named.
    std::string user{};
    std::int64_t delivered = 0;  // Deliver
    // The bytes of strokes the reply may hold whole; a longer catch-up is left to be paged.
    std::size_t held_bytes = std::size_t(128) << 10;
};

// Why a change was refused, having changed nothing.
enum class Denial {
    None,
    NotOwner,  // the user id is bound to another credential, or open and the change had one
    KeyTaken,  // the stroke's key is stored already, written with another credential
};

// Where a canvas stands: its row id and the sequence number of its last change. The strokes of
// that state can be read in pages (StorageConnection::strokesAt) long after it, since strokes are
// never removed, only marked with the number of their deletion.
struct CanvasAt {
    std::int64_t id = 0;
    std::int64_t seq = 0;
};

// What a change's reply carries: the stored texts of the strokes the user has not had yet, in
// (server_time, client_time) order, and, when a stroke of another user was deleted since, the
// stored text of the last such stroke (the client reloads the canvas).
struct CatchUp {
    std::vector<std::string> strokes;
    std::optional<std::string> deleted;
    std::int64_t seq = 0;  // the canvas's last sequence number once the change was made
    Denial refused = Denial::None;
    // A catch-up too long to hold (a user new to a large canvas, or back after a long absence,
    // or strokes of more than the change's `held_bytes`) is not read here: it is the strokes
    // live at `paged->seq` that were appended after `paged_after`, to be read in pages
    // (StorageConnection::strokesAt) after those in `strokes` (at most the resend's own).
    std::optional<CanvasAt> paged;
    std::int64_t paged_after = 0;
};

// One change of a canvas as its change stream tells it: the append or the delete that took
// sequence number `seq`, with the stored text of its stroke.
struct StoredChange {
    std::int64_t seq = 0;
    bool deleted = false;
    std::string stored;
};

// A canvas as get_strokes sends it: its live strokes and the sequence number of the last change
// they include, read at one instant.
struct CanvasSnapshot {
    std::int64_t seq = 0;
    std::vector<std::string> strokes;
};

// One page of a canvas's strokes as they stood at a sequence number: stored texts in
// (server_time, client_time) order, and the sequence number of the last one, from which the next
// page goes on. An empty page ends the canvas.
struct StrokePage {
    std::vector<std::string> strokes;
    std::int64_t last = 0;
};

// A failure of the database itself (lost connection, full disk): nothing was changed and the
// client may try again.
class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class StorageConnection {
  public:
    virtual ~StorageConnection() = default;

    // Applies the changes in order, each seeing the ones before it, in one transaction, and
    // returns one CatchUp per change. Durable on return. `now_ms` is milliseconds since 1970.
    // Throws StorageError having changed nothing.
    virtual std::vector<CatchUp> apply(const std::vector<Change>& changes, std::int64_t now_ms) = 0;

    // For a writer whose commits can be synced apart from the commit itself: from now on
    // apply() returns once its transaction is committed (seen by other connections, but maybe
    // not yet on disk), and the call returned makes every commit so far durable. It may run on
    // another thread while this connection goes on; it throws StorageError when the disk
    // fails. Empty, changing nothing, for a backend that cannot.
    virtual std::function<void()> syncApart() { return {}; }

    // The stored texts of the canvas's live strokes in (server_time, client_time) order;
    // nullopt when the canvas is unknown (its first append makes it known).
    virtual std::optional<std::vector<std::string>> strokes(std::string_view canvas) = 0;

    // Where the canvas stands now; nullopt when it is unknown.
    // The backends all have these; a stand-in that lacks them fails as a storage would.
    virtual std::optional<CanvasAt> canvasAt(std::string_view canvas) {
        (void)canvas;
        throw StorageError("this storage cannot read a canvas in pages");
    }

    // The strokes that were live at `at.seq` and were appended after `after`, in order, at most
    // `max_strokes` of them, ending with the one whose text brings the page's bytes to
    // `max_bytes` (so a page holds at least one stroke). Pages read one after another give the
    // canvas as it stood at `at`, whatever changed in between.
    virtual StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                                 std::size_t max_bytes) {
        (void)at, (void)after, (void)max_strokes, (void)max_bytes;
        throw StorageError("this storage cannot read a canvas in pages");
    }

    // Whether a stroke appended at or before sequence number `since` was deleted after it, up
    // to `at.seq`: whether a picture of the canvas at `since` shows a stroke that is gone at
    // `at`, so that strokes drawn on top of it cannot bring it up to `at`.
    virtual bool deletedSince(const CanvasAt& at, std::int64_t since) {
        (void)at, (void)since;
        throw StorageError("this storage cannot tell what was deleted since");
    }

    // A write that changes nothing anyone reads, durable on return: whether the storage can
    // write now (GET /readyz). Throws StorageError when it cannot. After a write that failed it
    // passes only once that write would have room again, not on space the failed one left
    // behind: until then the storage counts as not writable, until a write or a probe passes.
    virtual void probe() {}

    // Ids of the canvases whose id begins with `nickname`, or on which a user whose id begins
    // with it has painted, ASCII letters compared without case, the one of the latest change
    // (append or delete) first, at most `limit`: a nickname's beginning finds its canvases, a
    // whole id its canvas. An empty nickname gives the most recently changed canvases. A canvas
    // that no change reached is never listed. Costs what it finds, not what the storage holds.
    virtual std::vector<std::string> searchCanvases(std::string_view nickname, std::size_t limit) {
        std::vector<std::string> names;
        for (FoundCanvas& found : searchCanvasRows(nickname, limit))
            names.push_back(std::move(found.canvas));
        return names;
    }
    // The same canvases in the same order, each with the server time of its last append (ms, 0
    // when it has none) and, when it was found for a painter and not for its own id, the user
    // id of one such painter ("" otherwise).
    struct FoundCanvas {
        std::string canvas;
        std::int64_t last_painted = 0;
        std::string painter;
        bool operator==(const FoundCanvas&) const = default;
    };
    virtual std::vector<FoundCanvas> searchCanvasRows(std::string_view nickname,
                                                      std::size_t limit) = 0;

    // strokes() together with the sequence number it is current to, from one snapshot; nullopt
    // when the canvas is unknown.
    virtual std::optional<CanvasSnapshot> snapshot(std::string_view canvas) = 0;
    // The changes after `seq` in sequence order, at most `limit`, ending with the one whose
    // stored text brings their bytes to `max_bytes`: every number from seq + 1 on is there, up
    // to the last one committed (an unknown canvas has none).
    virtual std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                                   std::size_t limit, std::size_t max_bytes) = 0;
    // The sequence number of the canvas's last change; 0 for a canvas unknown or unchanged.
    virtual std::int64_t currentSeq(std::string_view canvas) = 0;
};

// Hints that other processes on the same database changed a canvas: (canvas, sequence number),
// nothing else, so that each process reads the change itself; and how many watchers each
// process has of a canvas, with the user ids of their clients. Stops on destruction.
class ChangeHints {
  public:
    virtual ~ChangeHints() = default;
    // Tells the other processes how many watchers of `canvas` this one has now, and the user
    // ids (checked, sorted, each once) they are for: as many of them as one hint carries; from
    // any thread.
    virtual void announceWatchers(std::string_view canvas, std::size_t count,
                                  const std::vector<std::string>& users) = 0;
    // Hands a preview line of `canvas` to the other processes' watchers; from any thread. A
    // line too long for one hint, or one beyond what waits to be sent, goes no further.
    virtual void sharePreview(std::string_view canvas, std::string_view painter,
                              std::string_view line) = 0;
};

// What a storage's hints call, each on the listening thread.
struct HintHandlers {
    // Another process committed changes of `canvas` up to `seq`.
    std::function<void(std::string_view canvas, std::int64_t seq)> changed;
    // Process `process` (a token of its own) has `count` watchers of `canvas`, for `users`.
    std::function<void(std::string_view canvas, std::string_view process, std::size_t count,
                       std::vector<std::string> users)>
        watchers;
    // Another process was sent a preview line of `canvas`, drawn by `painter`.
    std::function<void(std::string_view canvas, std::string_view painter, std::string line)>
        preview;
    // Hints may have been missed: the listening connection was lost and is back.
    std::function<void()> lost;
};

class Storage {
  public:
    virtual ~Storage() = default;
    virtual std::unique_ptr<StorageConnection> connect() = 0;

    // How the backend is best driven: how many connections may write at the same time, and
    // how many changes one transaction may take (group commit).
    virtual std::size_t writers() const = 0;
    virtual std::size_t maxBatch() const = 0;

    // For a storage that other processes share: starts listening for their hints. nullptr
    // when no other process can change this storage.
    virtual std::unique_ptr<ChangeHints> listenForChanges(HintHandlers handlers) {
        (void)handlers;
        return nullptr;
    }

    // A setting the server keeps in its database, such as the key of the secrets' hashes: the
    // stored value, or `candidate`, stored now, when there is none yet. Every process on one
    // database gets the same value. Throws StorageError.
    virtual std::string setting(std::string_view name, std::string_view candidate) {
        (void)name;
        return std::string(candidate);  // a stand-in keeps nothing
    }
};

}  // namespace kvserver
