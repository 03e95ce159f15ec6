// The fan-out of kelvaro-server's change streams. Per watched canvas it reads each change once
// from the storage and hands the same record to every watcher of the canvas; a watcher that
// resumes from an older number is first caught up by reads of its own, paced by its writes.
// Reads are bounded in bytes, and each waits for room in the server's byte budget, which the
// records it makes are counted in while they live: a burst of large strokes is held a few
// reads at a time, whatever the number of watchers.
// Hints that a canvas changed come from the service (changes made here) and from the storage's
// listener (changes made by other processes); a hint only says "read after what you have".
// Beside the changes it hands out records without ids, never stored or replayed: watcher counts
// and presence (who watches, here and on other processes) from its pulse thread, and previews
// of strokes being drawn as the service passes them on.
// Owned by main, beside the storage executor it reads through; the streams and the service call
// it from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/live/ChangeRecord.h"
#include "server/service/StorageExecutor.h"

namespace kvserver::live {

class Watcher;

// A handout addressed to one watcher.
struct WatcherHandout {
    std::shared_ptr<Watcher> watcher;
    Handout handout;
    bool more = false;
};

// A watcher is a stream of one canvas at the edge: it frames what it is handed for its client.
class Watcher {
  public:
    virtual ~Watcher() = default;
    // Called from any thread, for one watcher in the order of its changes: take the handout and
    // return. `more`: a part of a catch-up; the watcher calls ChangeHub::resume once it is
    // written.
    virtual void send(Handout handout, bool more) = 0;
    // Watchers of one lane (their I/O thread) are handed a fan-out together: sendTogether is
    // called on one of them with the handouts of all, in order.
    virtual const void* lane() const { return this; }
    virtual void sendTogether(std::vector<WatcherHandout>& handouts) {
        for (WatcherHandout& h : handouts) h.watcher->send(std::move(h.handout), h.more);
    }
    // The hub cannot serve this watcher (its catch-up could not be read): it should close; its
    // client resumes from its last id.
    virtual void drop() = 0;
};

class ChangeHub {
  public:
    struct Options {
        std::size_t read_limit = 512;      // changes per storage read for every watcher
        std::size_t catch_up_limit = 128;  // changes per read for one watcher's catch-up
        std::chrono::milliseconds keep_alive{15000};
        std::chrono::milliseconds count_delay{50};  // watcher counts are sent at most this often
        std::chrono::milliseconds retry{500};       // after a failed read
        // A read ends with the change that brings its stored texts to this many bytes.
        std::size_t read_bytes = 256 * 1024;
        std::size_t catch_up_bytes = 256 * 1024;
        std::size_t largest_change = std::size_t(1) << 20;  // bytes of one stored text, about
        std::chrono::milliseconds room_retry{20};           // a read waiting for room tries again
    };

    // Without a budget, reads take what they read without asking for room.
    ChangeHub(StorageExecutor& storage, Options options, ByteBudget* budget = nullptr);
    // stop(), so that no read calls into a hub that is gone.
    ~ChangeHub();
    ChangeHub(const ChangeHub&) = delete;
    ChangeHub& operator=(const ChangeHub&) = delete;

    // The watcher is sent every change of `canvas` after `after` (after the canvas's current
    // number when nullopt), each exactly once and in order, until unwatch.
    void watch(const std::shared_ptr<Watcher>& watcher, const std::string& canvas,
               std::optional<std::int64_t> after);
    void unwatch(Watcher* watcher, const std::string& canvas);
    // The watcher's client is `user` (its secret was checked): the canvas's presence lists it
    // while it watches.
    void identify(Watcher* watcher, const std::string& canvas, std::string user);
    // The catch-up piece sent with `more` has been written: the next one may be read.
    void resume(Watcher* watcher, const std::string& canvas);

    // Sends nothing more: waits for the reads in flight and the pulse thread. Called once the
    // streams have closed, before their I/O threads go; idempotent.
    void stop();

    // Changes of `canvas` up to `seq` are committed.
    void changed(std::string_view canvas, std::int64_t seq);
    // Hints may have been missed: every watched canvas is read again from where it stands.
    void refresh();

    // Watchers on other processes: `process` has `count` watchers of `canvas`, whose clients
    // are `users` (announced again every keep-alive period; what is not heard of for three
    // periods is forgotten).
    void watchersElsewhere(std::string_view canvas, std::string_view process, std::size_t count,
                           std::vector<std::string> users = {});
    // Where this process's own counts and users (sorted, each once, at most
    // protocol::kMaxPresenceUsers) are announced, when they change and every keep-alive period;
    // empty for none. Returns once no announcement through the last one is under way.
    using Announce = std::function<void(std::string_view canvas, std::size_t count,
                                        const std::vector<std::string>& users)>;
    void announceTo(Announce announce);

    // A stroke being drawn by `painter` on `canvas`: `line` goes to every watcher of the canvas
    // but the painter's own streams, at once, counted in the byte budget while it is queued;
    // without room it goes to nobody. Returns the number of watchers here it was handed to.
    // One made here is shared with the other processes that announced watchers of the canvas.
    std::size_t preview(std::string_view canvas, std::string_view painter, std::string line) {
        return handPreview(canvas, painter, std::move(line), true);
    }
    std::size_t previewFromElsewhere(std::string_view canvas, std::string_view painter,
                                     std::string line) {
        return handPreview(canvas, painter, std::move(line), false);
    }
    // Where previews made here go for other processes; empty for nowhere. Returns once no
    // sharing through the last one is under way.
    using SharePreview = std::function<void(std::string_view canvas, std::string_view painter,
                                            std::string_view line)>;
    void sharePreviewsTo(SharePreview share);
    // A watcher passed over a preview (its queue was full): counted for the operators.
    void previewDropped() { previews_dropped_.fetch_add(1, std::memory_order_relaxed); }
    // Previews not handed to a watcher, for a watcher too slow or for want of room.
    std::uint64_t previewsDropped() const {
        return previews_dropped_.load(std::memory_order_relaxed);
    }

  private:
    struct Member {
        std::shared_ptr<Watcher> watcher;
        std::string user;          // its client's user id, once checked; empty for none
        std::int64_t queued = -1;  // every change up to this was handed over; -1: not known yet
        // WaitingForRoom: its next catch-up read waits for room in the budget.
        enum class State {
            Waiting,
            Checking,
            WaitingForRoom,
            CatchingUp,
            Resuming,
            Live
        } state = State::Waiting;
    };
    struct Channel {
        std::string canvas;
        std::unordered_map<Watcher*, Member> members;
        std::int64_t read_upto = -1;  // every change up to this was read; -1 before the first read
        std::int64_t wanted = 0;      // the highest number hinted
        bool reading = false;         // a read, or the sending of what it read, is under way
        bool retry = false;           // the last read failed
        bool waiting_for_room = false;  // its next read waits for room in the budget
        bool count_changed = false;
        std::size_t announced = 0;  // the count of this process others were last told
        std::vector<std::string> announced_users;  // ... and its users
    };
    struct RemoteCount {
        std::size_t count = 0;
        std::vector<std::string> users;
        std::chrono::steady_clock::time_point heard;
    };
    struct Announcement {
        std::string canvas;
        std::size_t count = 0;
        std::vector<std::string> users;
    };
    std::size_t handPreview(std::string_view canvas, std::string_view painter, std::string line,
                            bool share);
    std::size_t countLocked(const Channel& channel) const;
    // The users of this process's watchers of the channel: sorted, each once, at most
    // protocol::kMaxPresenceUsers.
    static std::vector<std::string> localUsersLocked(const Channel& channel);
    protocol::Presence presenceLocked(const Channel& channel) const;

    // What is to be sent, gathered under the lock and sent once it is released, so that
    // changes and replies are never held up by a fan-out.
    using Handouts = std::vector<WatcherHandout>;
    static void deliver(Handouts& handouts);
    // A record without an id goes to every watcher of the channel as it is: nobody catches up
    // on it.
    static void shareLocked(const Channel& channel,
                            const std::shared_ptr<const ChangeRecord>& record, Handouts& handouts);

    void readLocked(Channel& channel);
    // Room for a read of `bytes` (and the framing of what it reads); nullptr when it must wait
    // (then the pulse thread tries again). An empty hold without a budget.
    std::shared_ptr<ByteBudget::Hold> roomLocked(std::size_t bytes);
    void retryWaitingLocked();
    // `current`: a number the storage is known to have reached since the member came.
    void placeLocked(Channel& channel, Member& member,
                     std::optional<std::int64_t> current = std::nullopt);
    void checkStartLocked(Channel& channel, Member& member);
    void checked(const std::string& canvas, const std::weak_ptr<Watcher>& watcher,
                 std::int64_t current);
    void catchUpLocked(Channel& channel, Member& member);
    void eraseIfUnusedLocked(Channel& channel);
    void started(const std::string& canvas, std::int64_t seq);
    void read(const std::string& canvas, std::shared_ptr<const ChangeRecord> batch);
    void readFailed(const std::string& canvas);
    void caughtUp(const std::string& canvas, const std::weak_ptr<Watcher>& watcher,
                  std::shared_ptr<const ChangeRecord> batch);
    void catchUpFailed(const std::string& canvas, const std::weak_ptr<Watcher>& watcher);
    Member* memberLocked(const std::string& canvas, Watcher* watcher, Channel** channel);
    // Runs `job` on a storage reader, then what it gives once every change committed by then is
    // durable, so that no watcher is told of a change a crash could still take back; `failed`
    // instead when the storage fails.
    using Then = std::function<void()>;
    void readStorage(std::function<Then(StorageConnection&)> job, std::function<void()> failed);
    void pulseLoop();

    StorageExecutor& storage_;
    const Options options_;
    ByteBudget* const budget_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Channel>> channels_;
    // Watchers of other processes: by canvas, by process.
    std::unordered_map<std::string, std::unordered_map<std::string, RemoteCount>> remote_;
    std::vector<Announcement> to_announce_;  // of channels that ended
    std::mutex announce_mutex_;              // held while announce_ or share_preview_ runs
    Announce announce_;
    SharePreview share_preview_;
    std::size_t in_flight_ = 0;  // storage reads whose callbacks have not finished
    bool counts_changed_ = false;
    bool waiting_for_room_ = false;  // some read waits for room
    bool room_wanted_ = false;       // ... since the pulse thread last tried them
    bool retrying_ = false;          // the pulse thread is trying them
    bool stopping_ = false;
    std::atomic<std::uint64_t> previews_dropped_{0};
    std::condition_variable idle_;  // in_flight_ reached 0
    std::condition_variable wake_;  // the pulse thread has something to do
    std::thread pulse_;             // watcher counts, keep-alive comments, retries
};

}  // namespace kvserver::live
