// The get_strokes replies of the canvases read lately, kept as their text, so that a reply is
// written from memory in a few large writes rather than read from the database in pages. A
// canvas's text grows by the appends made since the number it is current to, read as changes
// of the canvas; a delete, which takes a line out of its middle, makes it start over. Shared by
// the reader threads; holds at most its budget, dropping the canvas read longest ago first.
// The Service owns it; a reply holds the pieces it sends, which outlive their eviction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/storage/Storage.h"

namespace kvserver {

class ReplyTexts {
  public:
    using Piece = std::shared_ptr<const std::string>;
    // A canvas's reply lines at sequence number `seq`, in pieces that are never changed.
    struct Text {
        std::int64_t seq = 0;
        std::vector<Piece> pieces;
        std::size_t bytes = 0;
    };
    // A piece is closed once it holds this many bytes: about what a connection writes at once.
    static constexpr std::size_t kPieceBytes = std::size_t(256) << 10;

    // A canvas whose text passes a quarter of the budget is never kept.
    explicit ReplyTexts(std::size_t budget) : budget_(budget) {}

    // The get_strokes reply of `canvas` as it stood at `at`, or at a later number (Text::seq)
    // that memory holds; read with `connection` as far as memory lacks it. nullopt for a canvas
    // too large to keep, to be read in pages. Throws StorageError.
    std::optional<Text> replyAt(StorageConnection& connection, const std::string& canvas,
                                const CanvasAt& at);

  private:
    struct Entry {
        Text text;
        std::list<std::string>::iterator at;  // in order_
    };
    std::optional<Text> build(StorageConnection& connection, const std::string& canvas,
                              const CanvasAt& at) const;
    // `from` brought up to `at` by the appends since, or nullopt when a delete came between.
    static std::optional<Text> extend(StorageConnection& connection, const std::string& canvas,
                                      Text from, const CanvasAt& at);
    // Keeps `text` unless memory holds a later one, then drops the least used over the budget.
    void keep(const std::string& canvas, const Text& text);
    void drop(std::unordered_map<std::string, Entry>::iterator it);  // under mutex_

    std::size_t largest() const { return budget_ / 4; }
    // What a canvas costs the budget besides its text, so that the many canvases of little
    // text are bounded too.
    static constexpr std::size_t kEntryBytes = 256;

    const std::size_t budget_;
    std::mutex mutex_;
    bool building_ = false;
    std::unordered_map<std::string, Entry> canvases_;
    std::list<std::string> order_;  // the canvases kept, the one used last first
    std::unordered_set<std::string> too_large_;
    std::size_t bytes_ = 0;
};

}  // namespace kvserver
