/*
 * Turns hints that a canvas changed into storage reads and hands each batch read to the canvas's
 * watchers. Methods named ...Locked expect mutex_ to be held; reads run on the storage executor
 * and come back through started, read, checked or caughtUp, which look the channel up again by
 * name because it may have changed or gone meanwhile. placeLocked decides whether a member is
 * Live, and so fed by the channel's shared reads, or first goes through rounds of its own
 * catch-up. The pulse thread sends counts, presence and keep-alives and repeats reads that failed
 * or found no room. Handouts leave only after mutex_ is released.
 */
#include "server/live/ChangeHub.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace kvserver::live {

ChangeHub::ChangeHub(StorageExecutor& storage, Options options, ByteBudget* budget)
    : storage_(storage), options_(options), budget_(budget) {
    // Started in the body, once every member that the loop uses has been constructed.
    pulse_ = std::thread([this] { pulseLoop(); });
}

ChangeHub::~ChangeHub() {
    stop();
}

// Setting stopping_ under the lock keeps readStorage from starting anything new, so in_flight_ can
// only fall. The wait gives up the lock, which the last callbacks need. The lock must also be
// released before the join, because the pulse thread takes it again before it can see stopping_
// and end.
void ChangeHub::stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    idle_.wait(lock, [this] { return in_flight_ == 0; });
    lock.unlock();
    if (pulse_.joinable()) pulse_.join();
}

void ChangeHub::readStorage(std::function<Then(StorageConnection&)> job,
                            std::function<void()> failed) {
    // Called with the lock held. Each read holds a place in in_flight_ until its callback, or
    // the failure path that the executor runs when the read throws, has finished.
    if (stopping_) return;
    ++in_flight_;
    // Runs after the callback has returned, since callbacks take mutex_ themselves. Notifying
    // while the lock is held means stop() cannot return, and the hub cannot be destroyed, before
    // idle_ has been used.
    const auto done = [this] {
        std::lock_guard lock(mutex_);
        if (--in_flight_ == 0) idle_.notify_all();
    };
    storage_.read(
        [this, job = std::move(job), done](StorageConnection& db) {
            // job(db) runs here, on the reader, while the capture is built; only the callback it
            // returns waits for durability. If job throws, afterDurable is not reached and the
            // failure path gives back the place in in_flight_.
            storage_.afterDurable([then = job(db), done] {
                then();
                done();
            });
        },
        [failed = std::move(failed), done] {
            failed();
            done();
        });
}

void ChangeHub::watch(const std::shared_ptr<Watcher>& watcher, const std::string& canvas,
                      std::optional<std::int64_t> after) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<Channel>& slot = channels_[canvas];
    if (!slot) {
        slot = std::make_unique<Channel>();
        slot->canvas = canvas;
    }
    Channel& channel = *slot;
    Member& member = channel.members[watcher.get()];
    member.watcher = watcher;
    // -1 stands for "from now on"; placeLocked replaces it with the channel's number once that is
    // known.
    member.queued = after.value_or(-1);
    channel.count_changed = counts_changed_ = true;
    wake_.notify_all();
    // A channel that knows its number places the member at once. Otherwise the member stays
    // Waiting, and started() places all members together when the first read returns.
    if (channel.read_upto >= 0) return placeLocked(channel, member);
    if (!channel.reading) readLocked(channel);  // the first read learns the current number
}

void ChangeHub::unwatch(Watcher* watcher, const std::string& canvas) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end() || it->second->members.erase(watcher) == 0) return;
    // Marked before the call below, which may destroy the channel.
    it->second->count_changed = counts_changed_ = true;
    wake_.notify_all();
    eraseIfUnusedLocked(*it->second);
}

void ChangeHub::identify(Watcher* watcher, const std::string& canvas, std::string user) {
    std::lock_guard lock(mutex_);
    Channel* channel = nullptr;
    Member* member = memberLocked(canvas, watcher, &channel);
    // Naming the same user again changes nothing, so no new presence is sent for it.
    if (member == nullptr || member->user == user) return;
    member->user = std::move(user);
    channel->count_changed = counts_changed_ = true;
    wake_.notify_all();
}

void ChangeHub::resume(Watcher* watcher, const std::string& canvas) {
    std::lock_guard lock(mutex_);
    Channel* channel = nullptr;
    Member* member = memberLocked(canvas, watcher, &channel);
    if (member == nullptr || member->state != Member::State::Resuming) return;
    // Passing queued as the current number avoids a needless check. With read_upto at 40 and a
    // last piece ending at 45 the member goes Live at 45; with read_upto at 300 it reads its next
    // piece from 45.
    placeLocked(*channel, *member, member->queued);  // the storage had what it was sent
}

void ChangeHub::changed(std::string_view canvas, std::int64_t seq) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(std::string(canvas));
    if (it == channels_.end()) return;  // nobody here watches it
    Channel& channel = *it->second;
    // Hints may arrive out of order, so wanted only rises. A hint that comes during a read starts
    // none of its own: started() and read() compare wanted with read_upto when they finish and
    // read again if it is ahead.
    channel.wanted = std::max(channel.wanted, seq);
    if (channel.read_upto >= 0 && channel.wanted > channel.read_upto && !channel.reading)
        readLocked(channel);
}

void ChangeHub::refresh() {
    std::lock_guard lock(mutex_);
    for (auto& [name, channel] : channels_) {
        if (channel->read_upto < 0) continue;  // its first read is on its way
        // Asking for one number past what was read forces a read even though that change may not
        // exist. With read_upto at 7 wanted becomes 8, and an empty batch sets it back to 7.
        channel->wanted = std::max(channel->wanted, channel->read_upto + 1);
        if (!channel->reading) readLocked(*channel);
    }
}

void ChangeHub::watchersElsewhere(std::string_view canvas, std::string_view process,
                                  std::size_t count, std::vector<std::string> users) {
    std::lock_guard lock(mutex_);
    const std::string name(canvas);
    // This creates the entry if there was none, even for a count of zero. Empty entries are
    // removed again below, because handPreview takes an entry to mean that another process has
    // watchers.
    auto& counts = remote_[name];
    if (count == 0)
        counts.erase(std::string(process));
    else
        counts[std::string(process)] =
            RemoteCount{count, std::move(users), std::chrono::steady_clock::now()};
    if (counts.empty()) remote_.erase(name);
    const auto it = channels_.find(name);
    if (it == channels_.end()) return;
    // Marked even if the numbers are the same as last time; the pulse thread then sends the count
    // and presence again.
    it->second->count_changed = counts_changed_ = true;
    wake_.notify_all();
}

void ChangeHub::announceTo(Announce announce) {
    // The same mutex is held while a callback runs, which is what makes this wait for one under
    // way. A callback must therefore not call announceTo or sharePreviewsTo itself, or it would
    // lock against its own thread.
    std::lock_guard lock(announce_mutex_);
    announce_ = std::move(announce);
}

// Counts streams, not people: a user with two streams open counts twice here and is listed once in
// the presence.
std::size_t ChangeHub::countLocked(const Channel& channel) const {
    std::size_t count = channel.members.size();
    if (const auto it = remote_.find(channel.canvas); it != remote_.end()) {
        for (const auto& [process, remote] : it->second) count += remote.count;
    }
    return count;
}

std::vector<std::string> ChangeHub::localUsersLocked(const Channel& channel) {
    std::vector<std::string> users;
    for (const auto& [raw, member] : channel.members) {
        if (!member.user.empty()) users.push_back(member.user);
    }
    // The members come in no fixed order. Sorting lets unique() remove repeats, lets pulseLoop
    // compare the list with the one last announced, and makes the cut below keep the same users
    // each time.
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    if (users.size() > protocol::kMaxPresenceUsers) users.resize(protocol::kMaxPresenceUsers);
    return users;
}

protocol::Presence ChangeHub::presenceLocked(const Channel& channel) const {
    protocol::Presence presence;
    presence.watchers = countLocked(channel);
    presence.users = localUsersLocked(channel);
    if (const auto it = remote_.find(channel.canvas); it != remote_.end()) {
        for (const auto& [process, remote] : it->second)
            presence.users.insert(presence.users.end(), remote.users.begin(), remote.users.end());
        // Each list is already free of repeats, but a user may watch here and on another process,
        // so the joined list is sorted and reduced once more.
        std::sort(presence.users.begin(), presence.users.end());
        presence.users.erase(std::unique(presence.users.begin(), presence.users.end()),
                             presence.users.end());
    }
    return presence;
}

std::size_t ChangeHub::handPreview(std::string_view canvas, std::string_view painter,
                                   std::string line, bool share) {
    Handouts handouts;
    std::shared_ptr<const ChangeRecord> record;
    bool elsewhere = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return 0;
        const std::string name(canvas);
        // Looked up apart from channels_, so a preview reaches other processes even when nobody
        // watches here or the budget has no room.
        elsewhere = share && remote_.count(name) > 0;
        const auto it = channels_.find(name);
        if (it != channels_.end()) {
            const Channel& channel = *it->second;
            // The line and its framing, about as large, counted until the last watcher wrote
            // it.
            std::optional<ByteBudget::Hold> room =
                budget_ ? budget_->reserve(2 * line.size() + 64) : ByteBudget::Hold();
            if (room) {
                record = ChangeRecord::preview(std::move(line), std::move(*room));
                handouts.reserve(channel.members.size());
                for (const auto& [raw, member] : channel.members) {
                    // The painter draws its own stroke; its streams are spared the echo.
                    if (member.user != painter)
                        handouts.push_back(WatcherHandout{member.watcher, Handout{record}});
                }
            } else {
                previews_dropped_.fetch_add(channel.members.size(), std::memory_order_relaxed);
            }
        }
    }
    // Taken now because deliver() empties the list.
    const std::size_t count = handouts.size();
    deliver(handouts);
    if (elsewhere) {
        std::lock_guard sharing(announce_mutex_);
        // Once a record exists, line has been moved into it, so the text is taken from the record;
        // without one, line is still whole.
        if (share_preview_) share_preview_(canvas, painter, record ? record->data() : line);
    }
    return count;
}

void ChangeHub::sharePreviewsTo(SharePreview share) {
    std::lock_guard lock(announce_mutex_);
    share_preview_ = std::move(share);
}

// A member whose start is known is live from there when the channel has read no further;
// otherwise it catches up first.
void ChangeHub::placeLocked(Channel& channel, Member& member, std::optional<std::int64_t> current) {
    // read_upto must be known by now, which the callers see to: a member without a start takes it
    // and is Live below.
    if (member.queued < 0) member.queued = channel.read_upto;
    // A start beyond the canvas's number comes from another history (a database restored or
    // replaced): the client is sent what this one has from its number on, rather than nothing
    // until the number passes its own.
    if (current && member.queued > *current) member.queued = *current;
    // With read_upto at 10, a member at 10 is Live and one at 7 catches up. One at 12 is checked
    // first if current is unknown; with current at 15 it is Live, and read() passes it over until
    // a batch goes beyond 12. One at 20 was just brought down to 15 and is Live from there.
    if (member.queued == channel.read_upto || (member.queued > channel.read_upto && current)) {
        member.state = Member::State::Live;
        return;
    }
    // Beyond what the hub has read: the storage may have it already, or never had it.
    if (member.queued > channel.read_upto) return checkStartLocked(channel, member);
    catchUpLocked(channel, member);
}

void ChangeHub::checkStartLocked(Channel& channel, Member& member) {
    member.state = Member::State::Checking;
    // The read holds only a weak reference, so it does not keep alive a watcher that leaves
    // meanwhile. The canvas name is copied because the channel may be gone before the callback
    // runs.
    const std::weak_ptr<Watcher> weak = member.watcher;
    std::string canvas = channel.canvas;
    readStorage(
        [this, canvas, weak](StorageConnection& db) -> Then {
            return [this, canvas, weak, current = db.currentSeq(canvas)] {
                checked(canvas, weak, current);
            };
        },
        [this, canvas, weak] { catchUpFailed(canvas, weak); });
}

void ChangeHub::checked(const std::string& canvas, const std::weak_ptr<Watcher>& weak,
                        std::int64_t current) {
    // Declared before the lock guard, so it is released after the lock: if this is the last
    // reference, the watcher's destructor runs without mutex_ held.
    const std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) return;
    std::lock_guard lock(mutex_);
    Channel* channel = nullptr;
    Member* member = memberLocked(canvas, watcher.get(), &channel);
    // The member may have left or moved on during the read; the answer counts only while it is
    // still waiting for it.
    if (member == nullptr || member->state != Member::State::Checking) return;
    placeLocked(*channel, *member, current);
}

// A read may pass its byte limit by the one change that ends it, hence the addition of
// largest_change. With the default options a read reserves 2 * (256 KiB + 1 MiB) = 2.5 MiB.
std::shared_ptr<ByteBudget::Hold> ChangeHub::roomLocked(std::size_t bytes) {
    if (budget_ == nullptr) return std::make_shared<ByteBudget::Hold>();
    // The changes read, and their framing about as large.
    std::optional<ByteBudget::Hold> room = budget_->reserve(2 * (bytes + options_.largest_change));
    if (!room) {
        waiting_for_room_ = true;
        // Only the first refusal since the last round wakes the pulse thread. Refusals during its
        // own round must not set room_wanted_, or its next wait would end at once and it would
        // spin instead of pausing for room_retry.
        if (!retrying_ && !std::exchange(room_wanted_, true)) wake_.notify_all();
        return nullptr;
    }
    // Shared because the job that carries it sits in a std::function, which must be copyable; the
    // job then moves the hold itself into the record.
    return std::make_shared<ByteBudget::Hold>(std::move(*room));
}

void ChangeHub::retryWaitingLocked() {
    // Cleared before the round, since roomLocked sets waiting_for_room_ again for whatever still
    // finds no room. The calls below only start reads and neither add nor remove channels or
    // members, so the loops stay valid.
    waiting_for_room_ = room_wanted_ = false;
    retrying_ = true;
    for (auto& [name, channel] : channels_) {
        if (channel->waiting_for_room && !channel->reading) readLocked(*channel);
        for (auto& [raw, member] : channel->members) {
            if (member.state == Member::State::WaitingForRoom) catchUpLocked(*channel, member);
        }
    }
    retrying_ = false;
}

void ChangeHub::catchUpLocked(Channel& channel, Member& member) {
    // Room is asked for before the state changes: a refused member is marked WaitingForRoom, which
    // is how retryWaitingLocked finds it again.
    const std::shared_ptr<ByteBudget::Hold> room = roomLocked(options_.catch_up_bytes);
    if (!room) {
        member.state = Member::State::WaitingForRoom;
        return;
    }
    member.state = Member::State::CatchingUp;
    const std::weak_ptr<Watcher> weak = member.watcher;
    // read() advances only Live members, so queued stays at this number during the catch-up and
    // the piece read joins on to it without a gap.
    const std::int64_t from = member.queued;
    const std::size_t limit = options_.catch_up_limit;
    const std::size_t bytes = options_.catch_up_bytes;
    std::string canvas = channel.canvas;
    readStorage(
        [this, canvas, weak, from, limit, bytes, room](StorageConnection& db) -> Then {
            auto batch = ChangeRecord::changes(canvas, db.changesAfter(canvas, from, limit, bytes),
                                               std::move(*room));
            return
                [this, canvas, weak, batch = std::move(batch)] { caughtUp(canvas, weak, batch); };
        },
        [this, canvas, weak] { catchUpFailed(canvas, weak); });
}

void ChangeHub::caughtUp(const std::string& canvas, const std::weak_ptr<Watcher>& weak,
                         std::shared_ptr<const ChangeRecord> batch) {
    const std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) return;
    std::int64_t had = 0;
    {
        std::lock_guard lock(mutex_);
        Channel* channel = nullptr;
        Member* member = memberLocked(canvas, watcher.get(), &channel);
        if (member == nullptr || member->state != Member::State::CatchingUp) return;
        if (batch->changes().empty()) {
            // Nothing after it in the storage: it has all there is.
            member->state = Member::State::Live;
            return;
        }
        // had is what the client holds before this piece. From 100, a piece that ends at 228 goes
        // out with had at 100 and leaves queued at 228, where the next read starts.
        had = std::exchange(member->queued, batch->last());
        // Set before send(), because the watcher may call resume() from another thread as soon as
        // the piece is written, and resume() ignores a member that is not Resuming.
        member->state = Member::State::Resuming;
    }
    // Nothing else is sent to it until it resumes: the part keeps its place.
    watcher->send(Handout{std::move(batch), had}, true);
}

// Serves failed start checks as well as failed catch-ups. A watcher that has already left is not
// dropped, and drop() is called without the lock so that it may call back into the hub.
void ChangeHub::catchUpFailed(const std::string& canvas, const std::weak_ptr<Watcher>& weak) {
    const std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) return;
    {
        std::lock_guard lock(mutex_);
        if (memberLocked(canvas, watcher.get(), nullptr) == nullptr) return;
    }
    watcher->drop();
}

void ChangeHub::readLocked(Channel& channel) {
    const std::int64_t from = channel.read_upto;
    // The first read learns only the canvas's number.
    std::shared_ptr<ByteBudget::Hold> room =
        from < 0 ? std::make_shared<ByteBudget::Hold>() : roomLocked(options_.read_bytes);
    // With no room the channel is only marked, and retryWaitingLocked calls again later with
    // read_upto unchanged.
    channel.waiting_for_room = room == nullptr;
    if (!room) return;
    // One read at a time for each channel: callers come here only when reading is false, and it
    // stays true until the result has been handled. Two reads at once would start from the same
    // number and fetch the same changes.
    channel.reading = true;
    channel.retry = false;
    std::string canvas = channel.canvas;
    const std::size_t limit = options_.read_limit;
    const std::size_t bytes = options_.read_bytes;
    readStorage(
        [this, canvas, from, limit, bytes, room](StorageConnection& db) -> Then {
            // The captures are evaluated here on the reader, so the storage is not touched again
            // when the callback runs.
            if (from < 0)
                return [this, canvas, seq = db.currentSeq(canvas)] { started(canvas, seq); };
            return
                [this, canvas,
                 batch = ChangeRecord::changes(canvas, db.changesAfter(canvas, from, limit, bytes),
                                               std::move(*room))] { read(canvas, batch); };
        },
        [this, canvas] { readFailed(canvas); });
}

void ChangeHub::started(const std::string& canvas, std::int64_t seq) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return;
    Channel& channel = *it->second;
    channel.reading = false;
    channel.read_upto = seq;
    // Members that asked for a start above seq are brought down to it and go Live; those below it
    // begin their own catch-up.
    for (auto& [raw, member] : channel.members) placeLocked(channel, member, seq);
    // Hints that came during the first read only raised wanted. If one named 12 and seq is 11, the
    // changes after 11 are read now.
    if (channel.wanted > channel.read_upto) return readLocked(channel);
    eraseIfUnusedLocked(channel);
}

void ChangeHub::read(const std::string& canvas, std::shared_ptr<const ChangeRecord> batch) {
    Handouts handouts;
    {
        std::lock_guard lock(mutex_);
        const auto it = channels_.find(canvas);
        if (it == channels_.end()) return;
        Channel& channel = *it->second;
        if (batch->changes().empty()) {
            // Without this, wanted would stay ahead of read_upto and the check at the end would
            // read again without end.
            channel.wanted = channel.read_upto;  // a hint ahead of the storage, or a refresh
        } else {
            const std::int64_t last = batch->last();
            handouts.reserve(channel.members.size());
            for (auto& [raw, member] : channel.members) {
                // For a batch ending at 20, a Live member at 15 gets it along with its own number
                // 15, and a member at 20 or beyond is passed over. Members that are not Live get
                // these changes from their own catch-up.
                if (member.state != Member::State::Live || member.queued >= last) continue;
                handouts.push_back(WatcherHandout{member.watcher, Handout{batch, member.queued}});
                member.queued = last;
            }
            channel.read_upto = last;
        }
    }
    // The channel stays `reading` while its batch goes out, so that the next batch cannot
    // overtake it.
    deliver(handouts);
    // The lock was released for the delivery, so the channel is looked up again and wanted may
    // have risen in between.
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return;
    Channel& channel = *it->second;
    channel.reading = false;
    // A batch that reached a limit may have been cut short, so more is read even without a hint.
    // With the default limit, exactly 512 changes lead to one more read, which may come back empty
    // and end the round.
    const bool cut = batch->changes().size() >= options_.read_limit ||
                     batch->storedBytes() >= options_.read_bytes;
    if (cut || channel.wanted > channel.read_upto) return readLocked(channel);
    eraseIfUnusedLocked(channel);
}

void ChangeHub::deliver(Handouts& handouts) {
    // By lane, keeping each watcher's order: one hand-over per I/O thread, not per watcher.
    std::stable_sort(handouts.begin(), handouts.end(),
                     [](const WatcherHandout& a, const WatcherHandout& b) {
                         // std::less gives a total order even for pointers to unrelated objects,
                         // which a plain < does not promise and the sort needs.
                         return std::less<const void*>()(a.watcher->lane(), b.watcher->lane());
                     });
    for (std::size_t begin = 0; begin < handouts.size();) {
        const void* lane = handouts[begin].watcher->lane();
        std::size_t end = begin + 1;
        while (end < handouts.size() && handouts[end].watcher->lane() == lane) ++end;
        // Handouts for lanes A, B, A are sorted to A, A, B and make two groups, so two calls.
        Handouts group(std::make_move_iterator(handouts.begin() + std::ptrdiff_t(begin)),
                       std::make_move_iterator(handouts.begin() + std::ptrdiff_t(end)));
        group.front().watcher->sendTogether(group);
        begin = end;
    }
    // Lets go of the watchers, and leaves the list empty for the pulse loop, which uses the same
    // one in every round.
    handouts.clear();
}

void ChangeHub::shareLocked(const Channel& channel,
                            const std::shared_ptr<const ChangeRecord>& record, Handouts& handouts) {
    for (const auto& [raw, member] : channel.members)
        handouts.push_back(WatcherHandout{member.watcher, Handout{record}});
}

void ChangeHub::readFailed(const std::string& canvas) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return;
    // read_upto is untouched, so the retry starts from the same number, or learns the canvas's
    // number if the first read was the one that failed.
    it->second->reading = false;
    it->second->retry = true;  // the pulse thread tries again shortly
    eraseIfUnusedLocked(*it->second);
}

// The pointer returned holds only while the lock does, as another thread may remove the member
// afterwards. *channel is written only when the member is found.
ChangeHub::Member* ChangeHub::memberLocked(const std::string& canvas, Watcher* watcher,
                                           Channel** channel) {
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return nullptr;
    const auto m = it->second->members.find(watcher);
    if (m == it->second->members.end()) return nullptr;
    if (channel != nullptr) *channel = it->second.get();
    return &m->second;
}

void ChangeHub::eraseIfUnusedLocked(Channel& channel) {
    // A channel with a read under way is kept, or a new one under the same name could take the old
    // read's result for its own. The read's callback calls this again when it ends.
    if (!channel.members.empty() || channel.reading) return;
    if (channel.announced > 0) to_announce_.push_back(Announcement{channel.canvas, 0, {}});
    // The reference is dead after this, so callers make this call their last use of the channel.
    channels_.erase(channel.canvas);
}

// Each pass gathers what is due under the lock, releases it to send, takes it again and sleeps
// until the next deadline or a wake-up. The lists live outside the loop and are empty again at the
// end of each pass.
void ChangeHub::pulseLoop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    Clock::time_point next_keep_alive = Clock::now() + options_.keep_alive;
    Clock::time_point next_retry = Clock::now() + options_.retry;
    Handouts handouts;
    std::vector<Announcement> announcements;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        const bool period = now >= next_keep_alive;
        if (period) {
            next_keep_alive = now + options_.keep_alive;
            // Counts of processes that stopped announcing them are forgotten.
            for (auto canvas = remote_.begin(); canvas != remote_.end();) {
                bool forgot = false;
                for (auto p = canvas->second.begin(); p != canvas->second.end();) {
                    // With the default keep-alive of 15 seconds, a process is forgotten after 45
                    // seconds of silence.
                    const bool old = now - p->second.heard > 3 * options_.keep_alive;
                    forgot = forgot || old;
                    p = old ? canvas->second.erase(p) : std::next(p);
                }
                const auto c = channels_.find(canvas->first);
                // Forgetting a process changes the total, so the canvas's watchers here are sent a
                // new count in this same pass.
                if (forgot && c != channels_.end())
                    c->second->count_changed = counts_changed_ = true;
                canvas = canvas->second.empty() ? remote_.erase(canvas) : std::next(canvas);
            }
            for (auto& [name, channel] : channels_) {
                shareLocked(*channel, ChangeRecord::keepAlive(), handouts);
                // Repeated every period even if nothing changed, because other processes forget
                // counts they no longer hear.
                if (!channel->members.empty())
                    announcements.push_back(
                        Announcement{name, channel->members.size(), localUsersLocked(*channel)});
            }
        }
        if (counts_changed_) {
            counts_changed_ = false;
            for (auto& [name, channel] : channels_) {
                if (!std::exchange(channel->count_changed, false)) continue;
                // The count alone stays for clients that know no presence.
                shareLocked(*channel, ChangeRecord::watchers(countLocked(*channel)), handouts);
                shareLocked(*channel, ChangeRecord::presence(presenceLocked(*channel)), handouts);
                std::vector<std::string> users = localUsersLocked(*channel);
                // In a keep-alive pass the channel was already announced above. Otherwise others
                // are told only when this process's own count or users differ from what they last
                // heard; a change elsewhere alone is not passed on.
                if (!period && (channel->members.size() != channel->announced ||
                                users != channel->announced_users))
                    announcements.push_back(
                        Announcement{name, channel->members.size(), std::move(users)});
            }
        }
        for (const Announcement& a : announcements) {
            if (const auto c = channels_.find(a.canvas); c != channels_.end()) {
                // Recorded under the lock before the sending, so that later passes compare with it
                // and eraseIfUnusedLocked knows whether a final zero is owed.
                c->second->announced = a.count;
                c->second->announced_users = a.users;
            }
        }
        for (auto& ended : to_announce_) announcements.push_back(std::move(ended));
        to_announce_.clear();
        if (now >= next_retry) {
            next_retry = now + options_.retry;
            for (auto& [name, channel] : channels_) {
                if (channel->retry && !channel->reading) readLocked(*channel);
            }
        }
        if (waiting_for_room_) retryWaitingLocked();
        if (!handouts.empty() || !announcements.empty()) {
            // Watchers and the announce callback run without mutex_, so a slow one does not hold
            // up changes, and a watcher may call back into the hub.
            lock.unlock();
            deliver(handouts);
            {
                std::lock_guard announcing(announce_mutex_);
                if (announce_) {
                    for (const Announcement& a : announcements)
                        announce_(a.canvas, a.count, a.users);
                }
            }
            announcements.clear();
            lock.lock();
        }
        // Counts that change are sent together, at most every count_delay.
        Clock::time_point until = std::min(next_keep_alive, next_retry);
        if (waiting_for_room_) until = std::min(until, Clock::now() + options_.room_retry);
        // The condition is tested before sleeping, so anything set while the lock was released
        // above is noticed even though its notify came too early.
        wake_.wait_until(lock, until, [this] {
            return counts_changed_ || stopping_ || !to_announce_.empty() || room_wanted_;
        });
        if (counts_changed_ && !stopping_) {
            lock.unlock();
            // Lets a burst gather: a hundred watchers arriving within the default 50 ms lead to
            // one round of counts, not a hundred. The lock is released so that they can register
            // meanwhile, and the flag stays set for the next pass to act on.
            std::this_thread::sleep_for(options_.count_delay);
            lock.lock();
        }
    }
}

}  // namespace kvserver::live
