// The stroke synchronisation agent of a canvas: a first-in, first-out queue of command lines
// with at most one asynchronous request on the wire, the blocking requests whose answer is
// needed at once, the four command builders of the server protocol and the reading of the
// server's replies into results that wait here until the canvas collects them (the lines
// themselves are written and read by Classes/Protocol.h), and beside the queue the fetch of a
// canvas or a search in the background (StrokeSyncAgentFetch.cpp).
// KVCanvas owns one by value (sync_agent) for its whole life. Neither copied nor assigned.
// StrokeSyncDelegate, owned by the agent, receives the asynchronous connection's callbacks, owns
// the agent's lock and is the sender of "KVServerResponseGot". Besides the request cycle the agent
// keeps the change stream of the canvas in use open, whose events wait here with the replies'
// results (StrokeSyncAgentStream.cpp); it owns that stream's state and its retry timers, which the
// canvas reaches through the operations below. It also posts the stroke being drawn as previews,
// outside the queue (StrokeSyncAgentPreview.cpp), and hands the previews of others that the
// stream brings to the canvas. Everything runs on the user-interface thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/KVStroke.h"
#include "Classes/Protocol.h"
#include "platform/foundation/BackoffTimer.h"
#include "platform/foundation/EventStream.h"
#include "platform/foundation/URLConnection.h"

class KVCanvas;
struct StrokeSyncAgent;

// Enqueued to post when idle after every processed reply, with the agent's delegate as sender.
inline constexpr const char* KVServerResponseGot = "KVServerResponseGot";

class StrokeSyncDelegate final : public foundation::URLConnectionDelegate,
                                 public foundation::EventStreamDelegate {
  public:
    StrokeSyncAgent* agent = nullptr;  // not owned; set by the agent; while null, callbacks drop
    std::string response;              // the bytes of the current asynchronous reply so far

    // The agent's lock: taken by the agent around its queue operations and its reply reading,
    // and by the canvas for the whole of its merge. Recursive, because a merge may start a
    // fetch whose bookkeeping takes it again on the same thread.
    std::recursive_mutex lock;

    StrokeSyncDelegate() = default;
    // Takes along the notifications still waiting with it as their sender.
    ~StrokeSyncDelegate();

    StrokeSyncDelegate(const StrokeSyncDelegate&) = delete;
    StrokeSyncDelegate& operator=(const StrokeSyncDelegate&) = delete;

    void connection_didReceiveData(foundation::URLConnection& connection,
                                   std::string_view data) override;
    // A 2xx reply is processed; 408 and 429 keep the command for a later attempt (after the
    // Retry-After the reply gives); another 4xx means the server refused the command for good,
    // but for a user id that is taken; any other status fails like a broken connection.
    void connectionDidFinishLoading(foundation::URLConnection& connection,
                                    long statusCode) override;
    void connection_didFailWithError(foundation::URLConnection& connection,
                                     const foundation::URLError& error) override;

    // The change stream's events and its comings and goings, for the agent.
    void eventStreamDidOpen(foundation::EventStream& stream) override;
    void eventStream_didReceiveEvent(foundation::EventStream& stream,
                                     const foundation::StreamEvent& event) override;
    void eventStreamDidDisconnect(foundation::EventStream& stream) override;
};

struct StrokeSyncAgent {
    std::string ServerURL;  // the configured base URL; every request is posted to it unchanged
    std::unique_ptr<StrokeSyncDelegate> delegate;  // owned; never null
    double timeout = 10.0;  // seconds: each request's time-out, and the age of a stale one
    // The asynchronous request in flight, owned; destroying it cancels it.
    std::unique_ptr<foundation::URLConnection> connection;
    bool requesting = false;         // from the start of a request until clear_connection
    double last_request_time = 0.0;  // seconds since 1970 when it started; 0.0 when none is
    std::vector<std::string> queued_commands;  // command lines; element 0 is the head
    std::vector<KVStroke> returned_strokes;    // read from replies, not yet merged, in order
    bool canvas_should_be_refreshed = false;   // a reply asked for a reload
    std::vector<std::string> canvas_list;      // canvas ids from replies, never emptied here
    KVCanvas* canvas = nullptr;  // whose canvasID begins every line; not owned, set by the owner

    StrokeSyncAgent();
    // Cancels the request in flight and detaches from the delegate first.
    ~StrokeSyncAgent();

    StrokeSyncAgent(const StrokeSyncAgent&) = delete;
    StrokeSyncAgent& operator=(const StrokeSyncAgent&) = delete;

    // The queue and the request cycle.
    void queue_command(const std::string& command);
    void send_queued_command();
    void dequeue_command();
    void send_command(const std::string& command);
    void clear_connection();
    void connectionDidFailWithError();
    void connectionDidFinishLoading(std::string reply);
    // The server refused the head for good: it leaves the queue; the reply's first line is why.
    // A head refused because its user id is taken (protocol::kUserIdTaken) stays, and goes on
    // under a fresh id.
    void connectionWasRefused(long statusCode, std::string_view reply = {});
    // 408 or 429: the head stays and goes again after `retryAfter` (or the back-off).
    void connectionWasThrottled(std::optional<std::chrono::milliseconds> retryAfter);
    // Sends the head if commands wait and nothing is in flight (a restored queue at launch, a
    // retry), and asks the canvas to try a reload that is still wanted.
    void resume();
    // 2 when a reload was asked for, else 1 when strokes or stream deletes wait, else 0. The
    // caller holds the lock.
    int get_response() const;
    // Nothing in flight and nothing queued: every command so far has been answered or dropped.
    bool isIdle() const { return !requesting && queued_commands.empty(); }
    // How many commands wait, the head included.
    std::size_t queuedCount() const { return queued_commands.size(); }
    // The keys (user_name, client_time) of the strokes whose delete waits in the queue, for
    // the canvas in use: a returned copy of one of them must not bring it back.
    std::set<std::pair<std::string, std::int64_t>> pendingDeletes() const;

    // The command builders: each line begins with the canvas's canvasID().
    void append_stroke(const KVStroke& stroke);
    // Empties both point lists of the caller's stroke, then queues its delete line.
    void delete_stroke(KVStroke& stroke);

    // The fetch beside the queue, in the background: a canvas's strokes (to open or reload it)
    // or a search, one at a time; a second replaces the first, which is cancelled, and
    // cancelFetch drops it. It answers no queued command and leaves the request in flight
    // alone. The reply is read as it arrives (each whole line at once) and its results are
    // held until it is whole: a 2xx reply hands them to `done`, then whatever `done` left of
    // them joins the agent's results (returned_strokes for the canvas in use,
    // canvas_should_be_refreshed, canvas_list) and is announced like a reply; a failure or
    // another status reads nothing and `done` hears null. `done` is told from the run loop,
    // never after cancelFetch or the agent's end. A user id the server says is taken is
    // replaced, as for a queued command, and the fetch goes again at once (a few times).
    struct Fetched {
        std::string canvasID;  // the canvas the command names
        std::vector<KVStroke> strokes;
        std::vector<std::string> canvas_ids;
        bool reload = false;
        std::string seq;      // the canvas's number in the reply ("Kelvaro-Seq"), or empty
        std::string user_id;  // whom the fetch spoke for, after any id taken
    };
    using FetchDone = std::function<void(Fetched* answer)>;
    // `as_user` names the user the fetch speaks for; empty: the canvas's own.
    void fetch(const std::string& command, FetchDone done, std::string as_user = {});
    bool fetching() const { return fetch_ != nullptr; }
    void cancelFetch();
    // get_strokes of the canvas in use; a history filled by its answer ends at the canvas's
    // number in the reply, from which the stream goes on.
    void get_strokes(FetchDone done = {});
    // search_canvas_list of a nickname ("" for the latest canvases). A quiet search names the
    // canvas in use only when it has an id, and else one made for the line alone.
    void search_canvas_list(std::string nickname, FetchDone done = {}, bool quiet = false);

    // The fetch of the whole canvas for a reload, tried again by itself: after a failure it goes
    // again after the back-off (through resume, which asks the canvas), and an answer starts the
    // back-off afresh. `replace` runs once the fetch answered, before its strokes join the
    // results. Nothing while another fetch is under way; reloadWaiting while a failed one waits.
    void reload_strokes(std::function<void()> replace);
    bool reloadWaiting() const { return reload_retry.isWaiting(); }
    // The canvas in use is left: its results and its stream are forgotten, and no reload of it
    // is wanted or waits for its retry (the next failure waits the shortest time again). The
    // queue stays: its commands name their own canvas.
    void leaveCanvas();
    // A failed request or fetch waits for its retry: the server could not be reached.
    bool retryWaiting() const { return retry.isWaiting() || reload_retry.isWaiting(); }
    // Why the server last refused a command for good ("HTTP 400: <its message>"), for the app
    // to show; empty until it does.
    const std::string& lastRefusal() const { return last_refusal; }
    // Told after every change of queued_commands, so that the owner can write the queue
    // through; none by default.
    void setQueueChanged(std::function<void()> told) { queue_changed = std::move(told); }

    // The change stream. watch closes the one open and opens one for that canvas, resuming
    // after the event id `since` ("": from the canvas's number when it connects); it opens none
    // while watching is off or for an empty id. stop_watching closes it.
    void watch(const std::string& canvasID, std::string since);
    void stop_watching();
    // Turns watching on (for good) and watches that canvas from where the merged results end.
    void startWatching(const std::string& canvasID);
    // What the status line shows: whether the stream is connected, and how many painters watch
    // the canvas as the stream last said (none known while it is not connected).
    // `watched`: a stream is wanted (watching is on and the canvas has an id), open or not;
    // while it is and not open the link is down. `users`: the user ids the stream last said
    // are on the canvas, this client's own among them (empty while it is not connected).
    struct LiveState {
        bool watched = false;
        bool live = false;
        std::optional<long> watchers;
        std::vector<std::string> users;
    };
    LiveState liveState() const;
    // Told when the stream opens or is lost and when its watcher count or presence changes, so
    // that a status line can follow; none by default.
    void setStreamChanged(std::function<void()> told) { stream_changed = std::move(told); }

    // Strokes in progress, sent. The canvas tells the stroke's start (its user id, pen, layer,
    // the time it began as client_time and its first point), each point it gains and its end.
    // The new points go to the canvas's preview path in batches (kPreviewBatch apart, or at
    // once when kPreviewBatchPoints wait), at most one post in flight, the next batch joining
    // what came meanwhile; a stroke held still is kept alive by an empty preview every
    // kPreviewKeepAlive. A preview is never queued, saved or retried: a failed or refused post
    // loses its points, which watchers draw past.
    static constexpr std::chrono::milliseconds kPreviewBatch{40};
    static constexpr std::chrono::milliseconds kPreviewKeepAlive{1000};
    static constexpr std::size_t kPreviewBatchPoints = 24;
    void previewBegan(const KVStroke& stroke);
    void previewMoved(std::int32_t x, std::int32_t y);
    void previewEnded();
    // Previews posted so far, for tests and benchmarks.
    std::size_t previewsPosted() const { return previews_posted; }

    // Strokes in progress, seen: each preview of another painter on the canvas in use, told as
    // it arrives; a null preview says that the canvas in use changed and every preview shown
    // goes. None by default.
    void setPreviewSeen(std::function<void(const protocol::Preview*)> told) {
        preview_seen = std::move(told);
    }

    // The stream's results, for the merge; the caller holds the lock. The deletes seen on it
    // and not merged yet, handed over once; whether the stream deleted that key, so that a late
    // reply does not bring it back.
    std::vector<KVStroke> takeStreamDeletes();
    bool deletedOnStream(const StrokeKey& key) const { return stream_deleted.count(key) > 0; }
    // The resume point, an event id. The id read moves with each event read into the results;
    // the merged id is where a later run resumes, and only ever catches up with the id read:
    // markMerged once every result read is in the history, restoreResumePoint for a history
    // that ends at that id (a saved one, or another canvas's whose stream starts there).
    void markMerged();
    void restoreResumePoint(std::string eventID);
    const std::string& readEventID() const { return read_event_id; }
    const std::string& mergedEventID() const { return merged_event_id; }

  private:
    friend class StrokeSyncDelegate;

    foundation::URLRequest request_for(const std::string& command);
    // The server said a user id is another's: the canvas makes a fresh one in its place, under
    // which the queued commands go on. The head's id, when the head is an append or a delete.
    void replaceTakenUserID(const std::string& taken);
    bool replaceHeadsTakenUserID();

    // Reads a reply's lines into the results; the caller holds the lock.
    void read_reply(std::string_view reply);
    void read_line(std::string_view line);
    void announce_reply();
    void queueChanged();
    // One event of the stream and its comings and goings; the delegate hands them over.
    void stream_event(const foundation::StreamEvent& event);
    void stream_status_changed();
    // A reply line of the stream's data; the caller holds the lock.
    void read_stream_line(std::string_view line);
    foundation::URLRequest stream_request();
    // A preview event's data, a preview line; the caller holds nothing.
    void read_preview(std::string_view data);
    // The server answered: a stream waiting in its back-off connects now, and the other way
    // round, a head or a reload waiting for its retry goes now.
    void serverAnswered();
    void streamAnswered();

    // The preview post and its timers (StrokeSyncAgentPreview.cpp). Whatever a post's end,
    // only that it ended matters: nothing of a preview is kept or retried.
    class PreviewPost final : public foundation::URLConnectionDelegate {
      public:
        explicit PreviewPost(StrokeSyncAgent& agent) : agent_(agent) {}
        void connection_didReceiveData(foundation::URLConnection&, std::string_view) override {}
        void connectionDidFinishLoading(foundation::URLConnection&, long) override {
            agent_.preview_posted();
        }
        void connection_didFailWithError(foundation::URLConnection&,
                                         const foundation::URLError&) override {
            agent_.preview_posted();
        }

      private:
        StrokeSyncAgent& agent_;
    };
    void post_preview();
    void preview_posted();
    void arm_preview_batch();
    void arm_preview_keep_alive();
    void cancel_preview_timers();
    // Closes the stream and forgets what it brought and where it was.
    void forgetStream();

    // Beyond the request cycle: after a failure the head goes again by itself (1 s, doubling to
    // 30 s, from 1 s again after a reply), and a reload that could not be fetched is tried
    // again on the same terms.
    foundation::BackoffTimer retry;
    foundation::BackoffTimer reload_retry;
    // Fresh user ids in a row that the server took for another's (a blocking request's, before
    // it fails; the head's since its last answer).
    static constexpr int kTriesWithFreshIDs = 3;
    int ids_taken_in_a_row = 0;
    bool throttled = false;  // the head waits for the time a 408 or 429 asked for
    std::string last_refusal;
    std::function<void()> queue_changed;

    // The change stream of the canvas in use, while watching is on (the app turns it on at
    // launch). Its appends wait in returned_strokes like reply lines; its deletes wait in
    // deleted_strokes and remove their key at the merge instead of asking for a reload.
    bool watching = false;
    std::unique_ptr<foundation::EventStream> stream;  // null when no canvas is watched
    std::string stream_canvas;                        // the canvas id it watches
    std::vector<KVStroke> deleted_strokes;            // deletes seen on it, not yet merged
    // The keys deleted on the stream of the canvas in use: a late reply must not bring one back.
    std::set<StrokeKey> stream_deleted;
    // Event ids: of the last event read into the results (or where the stream started), and of
    // the last one whose results the canvas has merged. Only markMerged writes merged_event_id.
    std::string read_event_id;
    std::string merged_event_id;
    // The fetch under way, owned; null when none is (StrokeSyncAgentFetch_p.h).
    class Fetch;
    std::unique_ptr<Fetch> fetch_;
    std::string fetch_as_;  // whom it speaks for when not the canvas's user
    void fetchEnded(bool answered);
    void fetchRefusedItsUser(Fetch& refused);
    std::function<void()> stream_changed;
    std::optional<long> watchers_;    // as the stream last reported
    std::vector<std::string> users_;  // the presence it last reported
    std::function<void(const protocol::Preview*)> preview_seen;

    // The stroke in progress: its fields with the points not posted yet, and the index of the
    // first of them in the whole stroke. The post's delegate outlives its connection.
    bool previewing = false;
    KVStroke preview_points;
    std::size_t preview_first = 0;
    std::unique_ptr<PreviewPost> preview_post;
    std::unique_ptr<foundation::URLConnection> preview_connection;
    std::uint64_t preview_batch_timer = 0;  // the run loop's timers; 0 when none waits
    std::uint64_t preview_keep_alive_timer = 0;
    bool preview_due = false;  // a batch fell due while a post was in flight
    std::chrono::steady_clock::time_point preview_last_post;
    std::size_t previews_posted = 0;
};
