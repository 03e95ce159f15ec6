#include "server/live/ChangeHub.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kvserver::live {

ChangeHub::ChangeHub(StorageExecutor& storage, Options options)
    : storage_(storage), options_(options) {
    pulse_ = std::thread([this] { pulseLoop(); });
}

ChangeHub::~ChangeHub() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    idle_.wait(lock, [this] { return in_flight_ == 0; });
    lock.unlock();
    pulse_.join();
}

void ChangeHub::readStorage(std::function<void(StorageConnection&)> job,
                            std::function<void()> failed) {
    // Called with the lock held. Each read holds a place in in_flight_ until its callback, or
    // the failure path that the executor runs when the read throws, has finished.
    if (stopping_) return;
    ++in_flight_;
    const auto done = [this] {
        std::lock_guard lock(mutex_);
        if (--in_flight_ == 0) idle_.notify_all();
    };
    storage_.read(
        [job = std::move(job), done](StorageConnection& db) {
            job(db);
            done();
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
    member.queued = after.value_or(-1);
    channel.count_changed = counts_changed_ = true;
    wake_.notify_all();
    if (channel.read_upto >= 0) return placeLocked(channel, member);
    if (!channel.reading) readLocked(channel);  // the first read learns the current number
}

void ChangeHub::unwatch(Watcher* watcher, const std::string& canvas) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end() || it->second->members.erase(watcher) == 0) return;
    it->second->count_changed = counts_changed_ = true;
    wake_.notify_all();
    eraseIfUnusedLocked(*it->second);
}

void ChangeHub::resume(Watcher* watcher, const std::string& canvas) {
    std::lock_guard lock(mutex_);
    Channel* channel = nullptr;
    Member* member = memberLocked(canvas, watcher, &channel);
    if (member == nullptr || member->state != Member::State::Resuming) return;
    placeLocked(*channel, *member);
}

void ChangeHub::changed(std::string_view canvas, std::int64_t seq) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(std::string(canvas));
    if (it == channels_.end()) return;  // nobody here watches it
    Channel& channel = *it->second;
    channel.wanted = std::max(channel.wanted, seq);
    if (channel.read_upto >= 0 && channel.wanted > channel.read_upto && !channel.reading)
        readLocked(channel);
}

void ChangeHub::refresh() {
    std::lock_guard lock(mutex_);
    for (auto& [name, channel] : channels_) {
        if (channel->read_upto < 0) continue;  // its first read is on its way
        channel->wanted = std::max(channel->wanted, channel->read_upto + 1);
        if (!channel->reading) readLocked(*channel);
    }
}

// A member whose start is known is live from there when the channel has read no further;
// otherwise it catches up first.
void ChangeHub::placeLocked(Channel& channel, Member& member) {
    if (member.queued < 0) member.queued = channel.read_upto;
    if (member.queued >= channel.read_upto) {
        member.state = Member::State::Live;
        return;
    }
    catchUpLocked(channel, member);
}

void ChangeHub::catchUpLocked(Channel& channel, Member& member) {
    member.state = Member::State::CatchingUp;
    const std::weak_ptr<Watcher> weak = member.watcher;
    const std::int64_t from = member.queued;
    const std::size_t limit = options_.catch_up_limit;
    std::string canvas = channel.canvas;
    readStorage(
        [this, canvas, weak, from, limit](StorageConnection& db) {
            auto batch = std::make_shared<EventBatch>(
                formatChanges(canvas, db.changesAfter(canvas, from, limit)));
            caughtUp(canvas, weak, std::move(batch));
        },
        [this, canvas, weak] { catchUpFailed(canvas, weak); });
}

void ChangeHub::caughtUp(const std::string& canvas, const std::weak_ptr<Watcher>& weak,
                         std::shared_ptr<const EventBatch> batch) {
    const std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) return;
    std::lock_guard lock(mutex_);
    Channel* channel = nullptr;
    Member* member = memberLocked(canvas, watcher.get(), &channel);
    if (member == nullptr || member->state != Member::State::CatchingUp) return;
    if (batch->starts.empty()) {
        // Nothing after it in the storage: it has all there is.
        member->state = Member::State::Live;
        return;
    }
    member->queued = batch->last();
    member->state = Member::State::Resuming;
    const std::string_view bytes = batch->bytes;
    member->watcher->send(Piece{std::move(batch), bytes}, true);
}

void ChangeHub::catchUpFailed(const std::string& canvas, const std::weak_ptr<Watcher>& weak) {
    const std::shared_ptr<Watcher> watcher = weak.lock();
    if (!watcher) return;
    std::lock_guard lock(mutex_);
    if (memberLocked(canvas, watcher.get(), nullptr) != nullptr) watcher->drop();
}

void ChangeHub::readLocked(Channel& channel) {
    channel.reading = true;
    channel.retry = false;
    std::string canvas = channel.canvas;
    const std::int64_t from = channel.read_upto;
    const std::size_t limit = options_.read_limit;
    readStorage(
        [this, canvas, from, limit](StorageConnection& db) {
            if (from < 0) return started(canvas, db.currentSeq(canvas));
            const std::vector<StoredChange> changes = db.changesAfter(canvas, from, limit);
            read(canvas, std::make_shared<EventBatch>(formatChanges(canvas, changes)),
                 changes.size());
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
    for (auto& [raw, member] : channel.members) placeLocked(channel, member);
    if (channel.wanted > channel.read_upto) return readLocked(channel);
    eraseIfUnusedLocked(channel);
}

void ChangeHub::read(const std::string& canvas, std::shared_ptr<const EventBatch> batch,
                     std::size_t changes) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return;
    Channel& channel = *it->second;
    channel.reading = false;
    if (batch->starts.empty()) {
        channel.wanted = channel.read_upto;  // a hint ahead of the storage, or a refresh
    } else {
        const std::int64_t last = batch->last();
        for (auto& [raw, member] : channel.members) {
            if (member.state != Member::State::Live || member.queued >= last) continue;
            const std::string_view bytes =
                std::string_view(batch->bytes).substr(batch->offsetAfter(member.queued));
            member.watcher->send(Piece{batch, bytes}, false);
            member.queued = last;
        }
        channel.read_upto = last;
    }
    if (changes >= options_.read_limit || channel.wanted > channel.read_upto)
        return readLocked(channel);
    eraseIfUnusedLocked(channel);
}

void ChangeHub::readFailed(const std::string& canvas) {
    std::lock_guard lock(mutex_);
    const auto it = channels_.find(canvas);
    if (it == channels_.end()) return;
    it->second->reading = false;
    it->second->retry = true;  // the pulse thread tries again shortly
    eraseIfUnusedLocked(*it->second);
}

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
    if (channel.members.empty() && !channel.reading) channels_.erase(channel.canvas);
}

void ChangeHub::pulseLoop() {
    using Clock = std::chrono::steady_clock;
    static constexpr std::string_view keepAlive = kKeepAlive;
    std::unique_lock lock(mutex_);
    Clock::time_point next_keep_alive = Clock::now() + options_.keep_alive;
    Clock::time_point next_retry = Clock::now() + options_.retry;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        if (counts_changed_) {
            counts_changed_ = false;
            for (auto& [name, channel] : channels_) {
                if (!std::exchange(channel->count_changed, false)) continue;
                auto event =
                    std::make_shared<const std::string>(watchersEvent(channel->members.size()));
                for (auto& [raw, member] : channel->members)
                    member.watcher->send(Piece{event, *event}, false);
            }
        }
        if (now >= next_keep_alive) {
            next_keep_alive = now + options_.keep_alive;
            for (auto& [name, channel] : channels_) {
                for (auto& [raw, member] : channel->members)
                    member.watcher->send(Piece{nullptr, keepAlive}, false);
            }
        }
        if (now >= next_retry) {
            next_retry = now + options_.retry;
            for (auto& [name, channel] : channels_) {
                if (channel->retry && !channel->reading) readLocked(*channel);
            }
        }
        // Counts that change are sent together, at most every count_delay.
        wake_.wait_until(lock, std::min(next_keep_alive, next_retry));
        if (counts_changed_ && !stopping_) {
            lock.unlock();
            std::this_thread::sleep_for(options_.count_delay);
            lock.lock();
        }
    }
}

}  // namespace kvserver::live
