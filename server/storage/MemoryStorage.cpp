/*
 * Keeps canvases, strokes, deliveries, owners and settings in ordinary containers inside one
 * State, which MemoryStorage hands to each MemoryConnection it makes. The public reads take the
 * mutex for the length of one call. A change instead runs from begin() to commit() or rollback()
 * with the mutex held, and the protected methods rely on that without locking themselves. A usual
 * change gets its canvas from lockCanvas, inserts or deletes strokes under new sequence numbers,
 * then stores the new state with updateCanvas. Strokes are marked deleted rather than erased, so
 * past states and change lists can still be worked out from the rows.
 */
#include "server/storage/MemoryStorage.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "server/storage/ChangeRules_p.h"
#include "server/storage/SearchKey_p.h"

namespace kvserver {

namespace {

// One row records both events of a stroke's life: seq numbers its insertion and deleted_seq its
// deletion, in the same sequence of the canvas. A stroke added at 4 and deleted at 9 has both
// numbers and keeps its text.
struct StrokeRow {
    std::int64_t server_time = 0;
    std::int64_t seq = 0;
    std::int64_t deleted_seq = 0;  // 0 while live
    std::string stored;
    bool secured = false;
};

struct CanvasRow {
    std::string name;
    CanvasState state;
    std::int64_t active_at = 0;
    // Keyed by user and client time, which makes a second insert of the same stroke detectable.
    // Map order is therefore not the order of insertion, and readers sort what they collect.
    std::map<std::pair<std::string, std::int64_t>, StrokeRow, std::less<>> strokes;
    std::map<std::string, Delivery, std::less<>> deliveries;
};

// The mutex guards every other member. Rows are not removed from canvases, which keeps the ids in
// `ids` and `painters` valid as positions.
struct State {
    std::mutex mutex;
    std::vector<CanvasRow> canvases;  // canvas id = index + 1
    std::map<std::string, std::int64_t, std::less<>> ids;
    std::set<std::pair<std::string, std::int64_t>> painters;  // (user, canvas id)
    std::map<std::string, std::string, std::less<>> owners;   // user to credential
    std::map<std::string, std::string, std::less<>> settings;
};

class MemoryConnection final : public LedgerConnection {
  public:
    explicit MemoryConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // An unknown canvas gives nullopt, while a known one without live strokes gives an empty list.
    std::optional<std::vector<std::string>> strokes(std::string_view canvas) override {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->ids.find(canvas);
        if (it == state_->ids.end()) return std::nullopt;
        return liveAfter(row(it->second), 0);
    }

    std::optional<CanvasAt> canvasAt(std::string_view canvas) override {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->ids.find(canvas);
        if (it == state_->ids.end()) return std::nullopt;
        return CanvasAt{it->second, row(it->second).state.last_seq};
    }

    // Rebuilds a page of the canvas as it stood at at.seq, even if it has changed since. The next
    // page continues with `after` set to page.last, which keeps its default when nothing was
    // found.
    StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                         std::size_t max_bytes) override {
        std::lock_guard lock(state_->mutex);
        std::vector<const StrokeRow*> found;
        for (const auto& [key, s] : row(at.id).strokes) {
            // A later deletion does not count yet: with at.seq 5, a stroke deleted at 7 is still
            // shown, one deleted at 5 is not.
            const bool live = s.deleted_seq == 0 || s.deleted_seq > at.seq;
            if (live && s.seq > after && s.seq <= at.seq) found.push_back(&s);
        }
        std::sort(found.begin(), found.end(),
                  [](const StrokeRow* a, const StrokeRow* b) { return a->seq < b->seq; });
        StrokePage page;
        std::size_t bytes = 0;
        // The byte limit is tested before a stroke is added, so the one that reaches it is still
        // sent. With max_bytes 10 and strokes of 6 bytes, two go out (12 bytes). A stroke larger
        // than the limit thus cannot stall the paging.
        for (std::size_t i = 0; i < found.size() && i < max_strokes && bytes < max_bytes; ++i) {
            page.strokes.push_back(found[i]->stored);
            page.last = found[i]->seq;
            bytes += found[i]->stored.size();
        }
        return page;
    }

    // True when a stroke that a reader at `since` could have seen was gone by at.seq. Strokes both
    // added and deleted after `since` don't count, as that reader did not have them.
    bool deletedSince(const CanvasAt& at, std::int64_t since) override {
        std::lock_guard lock(state_->mutex);
        for (const auto& entry : row(at.id).strokes) {
            const StrokeRow& s = entry.second;
            if (s.seq <= since && s.deleted_seq > since && s.deleted_seq <= at.seq) return true;
        }
        return false;
    }

    void probe() override {}

    std::vector<FoundCanvas> searchCanvasRows(std::string_view nickname,
                                              std::size_t limit) override {
        std::lock_guard lock(state_->mutex);
        // Every row compared: the same matches as the database backends' index ranges.
        const std::string key = searchKey(nickname);
        // Compares only the start of the id, cut to the key's length before it is folded. This is
        // a prefix match as long as searchKey keeps the number of bytes.
        const auto matches = [&](const std::string& id) {
            return searchKey(std::string_view(id).substr(0, key.size())) == key;
        };
        // A set, because a canvas can match by its name and again through several painters, yet
        // must be listed once.
        std::set<std::int64_t> found;
        for (const CanvasRow& c : state_->canvases)
            if (c.state.last_seq > 0 && matches(c.name)) found.insert(c.state.id);
        for (const auto& [user, canvas] : state_->painters)
            if (!key.empty() && matches(user)) found.insert(canvas);
        std::vector<const CanvasRow*> rows;
        for (const std::int64_t id : found) rows.push_back(&row(id));
        // Latest activity first; the higher id wins a tie, so the cut at `limit` is repeatable.
        std::sort(rows.begin(), rows.end(), [](const CanvasRow* a, const CanvasRow* b) {
            return std::tie(a->active_at, a->state.id) > std::tie(b->active_at, b->state.id);
        });
        std::vector<FoundCanvas> out;
        for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
            FoundCanvas found{rows[i]->name, rows[i]->state.last_time, {}};
            // A painter is named only when the canvas's own name did not match, to show why it was
            // listed. The set is ordered by user, so the first matching user in that order is
            // taken.
            if (!key.empty() && !matches(rows[i]->name)) {
                for (const auto& [user, canvas] : state_->painters)
                    if (canvas == rows[i]->state.id && matches(user)) {
                        found.painter = user;
                        break;
                    }
            }
            out.push_back(std::move(found));
        }
        return out;
    }

    // The number and the strokes are read under one lock, so a caller can continue with
    // changesAfter from that number without a gap or a repeat.
    std::optional<CanvasSnapshot> snapshot(std::string_view canvas) override {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->ids.find(canvas);
        if (it == state_->ids.end()) return std::nullopt;
        const CanvasRow& c = row(it->second);
        return CanvasSnapshot{c.state.last_seq, liveAfter(c, 0)};
    }

    std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                           std::size_t limit, std::size_t max_bytes) override {
        std::lock_guard lock(state_->mutex);
        std::vector<std::pair<std::int64_t, const StrokeRow*>> found;  // by sequence number
        const auto it = state_->ids.find(canvas);
        if (it == state_->ids.end()) return {};
        for (const auto& [key, s] : row(it->second).strokes) {
            // One stroke can yield two changes. Added at 4 and deleted at 9, it gives both when
            // asked after 3, but only the deletion when asked after 5. A live stroke's deleted_seq
            // of 0 fails the second test for any seq from 0 up.
            if (s.seq > seq) found.emplace_back(s.seq, &s);
            if (s.deleted_seq > seq) found.emplace_back(s.deleted_seq, &s);
        }
        std::sort(found.begin(), found.end());
        std::vector<StoredChange> out;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < found.size() && i < limit && bytes < max_bytes; ++i) {
            const StrokeRow& s = *found[i].second;
            // The entry is a deletion exactly when its number is the row's deleted_seq; both kinds
            // carry the stroke's stored text.
            out.push_back(StoredChange{found[i].first, found[i].first == s.deleted_seq, s.stored});
            bytes += s.stored.size();
        }
        return out;
    }

    std::int64_t currentSeq(std::string_view canvas) override {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->ids.find(canvas);
        return it == state_->ids.end() ? 0 : row(it->second).state.last_seq;
    }

  protected:
    // The lock outlives this call and is kept in lock_. The mutex is not recursive, so the public
    // reads must not be called on this thread until the transaction ends.
    void begin() override { lock_ = std::unique_lock(state_->mutex); }
    void commit() override { lock_.unlock(); }
    // May run when the lock is already released: unlocking one that isn't owned would throw, which
    // in a noexcept function ends the process.
    void rollback() noexcept override {
        if (lock_.owns_lock()) lock_.unlock();
    }

    // Returns a copy of the state, so changes to it take effect only through updateCanvas. now_ms
    // is used only for a new canvas.
    std::optional<CanvasState> lockCanvas(std::string_view canvas, std::int64_t now_ms,
                                          bool create) override {
        const auto it = state_->ids.find(canvas);
        if (it != state_->ids.end()) return row(it->second).state;
        if (!create) return std::nullopt;
        CanvasRow created;
        created.name.assign(canvas);
        // Taken before the push_back: with two canvases stored, the new id is 3 and the row lands
        // at index 2. The push_back may move all rows, so a reference from row() must not be kept
        // across it.
        created.state.id = std::int64_t(state_->canvases.size()) + 1;
        created.active_at = now_ms;
        state_->ids.emplace(created.name, created.state.id);
        state_->canvases.push_back(std::move(created));
        return state_->canvases.back().state;
    }

    void updateCanvas(const CanvasState& state, std::int64_t active_at) override {
        CanvasRow& c = row(state.id);
        c.state = state;
        c.active_at = active_at;
    }

    std::optional<Delivery> delivery(std::int64_t canvas, std::string_view user) override {
        const auto& deliveries = row(canvas).deliveries;
        const auto it = deliveries.find(user);
        if (it == deliveries.end()) return std::nullopt;
        return it->second;
    }

    void setDelivery(std::int64_t canvas, std::string_view user,
                     const Delivery& delivery) override {
        row(canvas).deliveries.insert_or_assign(std::string(user), delivery);
    }

    std::optional<std::string> owner(std::string_view user) override {
        const auto it = state_->owners.find(user);
        if (it == state_->owners.end()) return std::nullopt;
        return it->second;
    }

    // The first credential bound to a user stays. Binding the same one again succeeds, a different
    // one gives false and changes nothing.
    bool bindOwner(std::string_view user, std::string_view credential) override {
        const auto [it, inserted] =
            state_->owners.try_emplace(std::string(user), std::string(credential));
        return inserted || it->second == credential;
    }

    // Starts at the smallest possible pair for this user. lower_bound may land on the next user
    // instead, hence the comparison. Deleting strokes leaves the painters entries, so the answer
    // stays true afterwards.
    bool painted(std::string_view user) override {
        const auto first = state_->painters.lower_bound(
            {std::string(user), std::numeric_limits<std::int64_t>::min()});
        return first != state_->painters.end() && first->first == user;
    }

    // nullopt means the stroke was added. A value means the key was taken, even by a deleted
    // stroke; the old row is left as it was and its `secured` is returned.
    std::optional<bool> insertStroke(std::int64_t canvas, const NewStroke& stroke) override {
        const auto [it, inserted] =
            row(canvas).strokes.try_emplace({std::string(stroke.user), stroke.client_time},
                                            StrokeRow{stroke.server_time, stroke.seq, 0,
                                                      std::string(stroke.stored), stroke.secured});
        if (!inserted) return it->second.secured;
        state_->painters.emplace(std::string(stroke.user), canvas);
        return std::nullopt;
    }

    std::optional<std::pair<std::int64_t, std::string>> liveStroke(
        std::int64_t canvas, std::string_view user, std::int64_t client_time) override {
        const auto& strokes = row(canvas).strokes;
        const auto it = strokes.find(std::make_pair(std::string(user), client_time));
        if (it == strokes.end() || it->second.deleted_seq != 0) return std::nullopt;
        return std::make_pair(it->second.seq, it->second.stored);
    }

    // `seq` must not be 0, which would leave the stroke live. A repeated deletion returns false
    // and keeps the first number.
    bool markDeleted(std::int64_t canvas, std::string_view user, std::int64_t client_time,
                     std::int64_t seq) override {
        auto& strokes = row(canvas).strokes;
        const auto it = strokes.find(std::make_pair(std::string(user), client_time));
        if (it == strokes.end() || it->second.deleted_seq != 0) return false;
        it->second.deleted_seq = seq;
        return true;
    }

    // All or nothing: with max_bytes 100, strokes of 40 and 60 bytes are returned, but one byte
    // more gives nullopt instead of a shortened list.
    std::optional<std::vector<std::string>> liveStrokesAfter(std::int64_t canvas, std::int64_t seq,
                                                             std::size_t max_bytes) override {
        std::vector<std::string> texts = liveAfter(row(canvas), seq);
        std::size_t bytes = 0;
        for (const std::string& text : texts) bytes += text.size();
        if (bytes > max_bytes) return std::nullopt;
        return texts;
    }

    // Finds the most recent deletion after `seq` among strokes whose painter is not `user`, and
    // gives that stroke's text. It goes by the stroke's painter, since the row doesn't record who
    // deleted it.
    std::optional<std::string> deletedByOthersAfter(std::int64_t canvas, std::int64_t seq,
                                                    std::string_view user) override {
        const StrokeRow* last = nullptr;
        for (const auto& [key, s] : row(canvas).strokes) {
            if (s.deleted_seq > seq && key.first != user &&
                (last == nullptr || s.deleted_seq > last->deleted_seq))
                last = &s;
        }
        if (last == nullptr) return std::nullopt;
        return last->stored;
    }

  private:
    // Unchecked: the id must come from `ids` or a CanvasState, and the caller must hold the mutex.
    CanvasRow& row(std::int64_t id) { return state_->canvases[std::size_t(id - 1)]; }

    // Orders by server time and client time through StrokeKey, not by seq as strokesAt does. The
    // pointers avoid copying texts while sorting and are good only under the caller's lock.
    static std::vector<std::string> liveAfter(const CanvasRow& c, std::int64_t seq) {
        std::vector<std::pair<StrokeKey, const std::string*>> found;
        for (const auto& [key, s] : c.strokes) {
            if (s.deleted_seq == 0 && s.seq > seq)
                found.push_back({{s.server_time, key.second}, &s.stored});
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> texts;
        texts.reserve(found.size());
        for (const auto& f : found) texts.push_back(*f.second);
        return texts;
    }

    std::shared_ptr<State> state_;
    // Declared after state_, so it is destroyed first: a lock still held is released while the
    // mutex exists.
    std::unique_lock<std::mutex> lock_;
};

class MemoryStorage final : public Storage {
  public:
    std::unique_ptr<StorageConnection> connect() override {
        return std::make_unique<MemoryConnection>(state_);
    }
    // One writer, since a transaction holds the single mutex from start to end and more would only
    // wait.
    std::size_t writers() const override { return 1; }
    std::size_t maxBatch() const override { return 64; }
    // The first candidate stored under a name wins, and later callers receive that value whatever
    // they propose.
    std::string setting(std::string_view name, std::string_view candidate) override {
        std::lock_guard lock(state_->mutex);
        return state_->settings.try_emplace(std::string(name), candidate).first->second;
    }

  private:
    // Shared ownership lets connections outlive the storage object. Each MemoryStorage starts with
    // an empty state of its own.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::unique_ptr<Storage> makeMemoryStorage() {
    return std::make_unique<MemoryStorage>();
}

}  // namespace kvserver
