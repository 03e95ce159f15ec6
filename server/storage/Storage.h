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
};

// What a picture of a canvas lacks (strokesSince): the canvas's sequence number `seq` that the
// strokes stand at, and either the live strokes appended after the picture's number, or, when
// `all`, every live stroke (a stroke the picture shows was deleted since). Stored texts in
// (server_time, client_time) order, so that strokes appended later are drawn over the others.
struct PictureStrokes {
    std::int64_t seq = 0;
    bool all = false;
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

    // For a writer whose commits can be synced apart from the commit itself: from now on
    // apply() returns once its transaction is committed (seen by other connections, but maybe
    // not yet on disk), and the call returned makes every commit so far durable. It may run on
    // another thread while this connection goes on; it throws StorageError when the disk
    // fails. Empty, changing nothing, for a backend that cannot.
    virtual std::function<void()> syncApart() { return {}; }

    // The stored texts of the canvas's live strokes in (server_time, client_time) order;
    // nullopt when the canvas is unknown (a Register change makes it known).
    virtual std::optional<std::vector<std::string>> strokes(std::string_view canvas) = 0;

    // The sequence number of the canvas's last change (0 for none); nullopt for an unknown
    // canvas. One indexed read: every picture request asks it.
    virtual std::optional<std::int64_t> sequence(std::string_view canvas) = 0;
    // What a picture showing the canvas at sequence number `since` lacks to show it at its
    // current number (see PictureStrokes); `since` 0 asks for every live stroke. The result is
    // the canvas exactly as it stood at `seq`, even while other connections change it.
    virtual std::optional<PictureStrokes> strokesSince(std::string_view canvas,
                                                       std::int64_t since) = 0;

    // Ids of the canvases whose id begins with nickname + "@", or on which a user whose id
    // begins with it has painted, most recently changed first, at most `limit`. An empty
    // nickname gives the most recently changed canvases.
    virtual std::vector<std::string> searchCanvases(std::string_view nickname,
                                                    std::size_t limit) = 0;
};

class Storage {
  public:
    virtual ~Storage() = default;
    virtual std::unique_ptr<StorageConnection> connect() = 0;

    // How the backend is best driven: how many connections may write at the same time, and
    // how many changes one transaction may take (group commit).
    virtual std::size_t writers() const = 0;
    virtual std::size_t maxBatch() const = 0;
};

}  // namespace kvserver
