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
struct Change {
    enum class Kind {
        Append,    // store `stroke` unless its key is stored already
        Delete,    // mark the stroke with `stroke`'s key deleted
        Register,  // make the canvas known (a get_strokes of an unknown canvas)
    };
    Kind kind = Kind::Register;
    std::string canvas;
    KVStroke stroke;      // Append and Delete; its user_name is the user the reply is for
    std::string command;  // the whole command line, to recognise a resend
};

// What a change's reply carries: the stored texts of the strokes the user has not had yet, in
// (server_time, client_time) order, and, when a stroke of another user was deleted since, the
// stored text of the last such stroke (the client reloads the canvas).
struct CatchUp {
    std::vector<std::string> strokes;
    std::optional<std::string> deleted;
    std::int64_t seq = 0;  // the canvas's last sequence number once the change was made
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

    // The stored texts of the canvas's live strokes in (server_time, client_time) order;
    // nullopt when the canvas is unknown (a Register change makes it known).
    virtual std::optional<std::vector<std::string>> strokes(std::string_view canvas) = 0;

    // Ids of the canvases whose id begins with nickname + "@", or on which a user whose id
    // begins with it has painted, most recently changed first, at most `limit`. An empty
    // nickname gives the most recently changed canvases.
    virtual std::vector<std::string> searchCanvases(std::string_view nickname,
                                                    std::size_t limit) = 0;

    // strokes() together with the sequence number it is current to, from one snapshot; nullopt
    // when the canvas is unknown.
    virtual std::optional<CanvasSnapshot> snapshot(std::string_view canvas) = 0;
    // The changes after `seq` in sequence order, at most `limit`: every number from seq + 1 on
    // is there, up to the last one committed (an unknown canvas has none).
    virtual std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                                   std::size_t limit) = 0;
    // The sequence number of the canvas's last change; 0 for a canvas unknown or unchanged.
    virtual std::int64_t currentSeq(std::string_view canvas) = 0;
};

// Hints that other processes on the same database changed a canvas: (canvas, sequence number),
// nothing else, so that each process reads the change itself; and how many watchers each
// process has of a canvas. Stops on destruction.
class ChangeHints {
  public:
    virtual ~ChangeHints() = default;
    // Tells the other processes how many watchers of `canvas` this one has now; from any thread.
    virtual void announceWatchers(std::string_view canvas, std::size_t count) = 0;
};

// What a storage's hints call, each on the listening thread.
struct HintHandlers {
    // Another process committed changes of `canvas` up to `seq`.
    std::function<void(std::string_view canvas, std::int64_t seq)> changed;
    // Process `process` (a token of its own) has `count` watchers of `canvas`.
    std::function<void(std::string_view canvas, std::string_view process, std::size_t count)>
        watchers;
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
};

}  // namespace kvserver
