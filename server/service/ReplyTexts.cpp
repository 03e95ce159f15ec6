/*
 * Serves a canvas's reply from memory, bringing the kept text up to date from the storage when it
 * is behind. `replyAt` first tries to extend the known text by the appends since, and otherwise
 * builds it anew from pages of strokes; the result is kept, or the canvas is noted as too large.
 * The mutex is held for the bookkeeping but not during storage reads, so several readers may work
 * on one canvas and `keep` lets the latest number win.
 */
#include "server/service/ReplyTexts.h"

#include <algorithm>

#include "Classes/Protocol.h"

namespace kvserver {

namespace {

// Appends `line` to the text, into its last piece while that has room (copied, since a reply
// may be sending it), else into a new one.
class TextWriter {
  public:
    // The last piece is copied, not changed, and its bytes leave the count because `close` adds
    // them again.
    explicit TextWriter(ReplyTexts::Text& text) : text_(text) {
        if (!text_.pieces.empty() && text_.pieces.back()->size() < ReplyTexts::kPieceBytes) {
            open_ = *text_.pieces.back();
            text_.bytes -= open_.size();
            text_.pieces.pop_back();
        }
    }
    void add(std::string_view canvas, std::string_view stored) {
        protocol::appendStrokeReply(open_, canvas, stored);
        if (open_.size() >= ReplyTexts::kPieceBytes) close();
    }
    std::size_t bytes() const { return text_.bytes + open_.size(); }
    // Must be called after the last `add`, or the lines still in `open_` are missing from the
    // text.
    void close() {
        if (open_.empty()) return;
        text_.bytes += open_.size();
        text_.pieces.push_back(std::make_shared<const std::string>(std::move(open_)));
        open_ = {};
    }

  private:
    ReplyTexts::Text& text_;
    std::string open_;
};

// Strokes read from the database at a time while a text is built.
constexpr std::size_t kPageStrokes = 4096;
constexpr std::size_t kPageBytes = std::size_t(1) << 20;

}  // namespace

std::optional<ReplyTexts::Text> ReplyTexts::replyAt(StorageConnection& connection,
                                                    const std::string& canvas, const CanvasAt& at) {
    std::optional<Text> known;
    {
        const std::lock_guard hold(mutex_);
        if (too_large_.count(canvas)) return std::nullopt;
        if (const auto it = canvases_.find(canvas); it != canvases_.end()) {
            // Splicing moves the list node without invalidating the iterator that the entry holds.
            order_.splice(order_.begin(), order_, it->second.at);
            known = it->second.text;
        }
    }
    if (known && known->seq >= at.seq) return known;
    std::optional<Text> text;
    if (known) text = extend(connection, canvas, std::move(*known), at);
    if (!text) {
        // One text is built at a time, so that what building holds stays one canvas's worth;
        // the other readers send theirs in pages meanwhile.
        {
            const std::lock_guard hold(mutex_);
            if (building_) return std::nullopt;
            building_ = true;
        }
        try {
            text = build(connection, canvas, at);
        } catch (...) {
            // Were the flag left set by an exception, no text could be built again.
            const std::lock_guard hold(mutex_);
            building_ = false;
            throw;
        }
        const std::lock_guard hold(mutex_);
        building_ = false;
    }
    // An empty `text` here means that `build` gave up on the size; an extended text may have
    // outgrown the limit too.
    if (!text || text->bytes > largest()) {
        const std::lock_guard hold(mutex_);
        // Bounds the set; a forgotten canvas is merely measured again.
        if (too_large_.size() > 10000) too_large_.clear();
        too_large_.insert(canvas);
        if (const auto it = canvases_.find(canvas); it != canvases_.end()) drop(it);
        return std::nullopt;
    }
    keep(canvas, *text);
    return text;
}

std::optional<ReplyTexts::Text> ReplyTexts::build(StorageConnection& connection,
                                                  const std::string& canvas,
                                                  const CanvasAt& at) const {
    Text text;
    text.seq = at.seq;
    TextWriter writer(text);
    for (std::int64_t after = 0;;) {
        const StrokePage page = connection.strokesAt(at, after, kPageStrokes, kPageBytes);
        if (page.strokes.empty()) break;
        for (const std::string& stored : page.strokes) writer.add(canvas, stored);
        // Checked after each page, so a huge canvas is given up early instead of being read to its
        // end.
        if (writer.bytes() > largest()) return std::nullopt;
        after = page.last;
    }
    writer.close();
    return text;
}

std::optional<ReplyTexts::Text> ReplyTexts::extend(StorageConnection& connection,
                                                   const std::string& canvas, Text from,
                                                   const CanvasAt& at) {
    // Sequence numbers have no gaps: exactly at.seq - from.seq changes lead up to `at`.
    const auto missing = std::size_t(at.seq - from.seq);
    const std::vector<StoredChange> changes =
        connection.changesAfter(canvas, from.seq, missing, SIZE_MAX);
    // From 10 to 13 the changes 11, 12 and 13 must all be there. The caller extends only a text
    // that is behind, so `missing` is at least 1 and `back()` has an element.
    if (changes.size() != missing || changes.back().seq != at.seq) return std::nullopt;
    for (const StoredChange& change : changes) {
        if (change.deleted) return std::nullopt;
    }
    TextWriter writer(from);
    for (const StoredChange& change : changes) writer.add(canvas, change.stored);
    writer.close();
    from.seq = at.seq;
    return from;
}

void ReplyTexts::keep(const std::string& canvas, const Text& text) {
    const std::lock_guard hold(mutex_);
    auto [it, added] = canvases_.try_emplace(canvas);
    Entry& entry = it->second;
    if (added) {
        order_.push_front(canvas);
        entry.at = order_.begin();
        bytes_ += canvas.size() + kEntryBytes;
    } else if (entry.text.seq >= text.seq) {
        return;
    }
    bytes_ += text.bytes;
    bytes_ -= entry.text.bytes;
    entry.text = text;
    // The canvas just kept is the most recently used: it is the last to go.
    while (bytes_ > budget_ && order_.size() > 1) drop(canvases_.find(order_.back()));
}

void ReplyTexts::drop(std::unordered_map<std::string, Entry>::iterator it) {
    bytes_ -= it->second.text.bytes + it->first.size() + kEntryBytes;
    // The list node goes first, since its iterator lives in the map entry erased next.
    order_.erase(it->second.at);
    canvases_.erase(it);
}

}  // namespace kvserver
