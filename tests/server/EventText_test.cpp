/*
 * Checks the server-sent event text that watchers receive and the point from which they resume.
 * formatChanges turns stored changes into frames with an id, a data line and a closing blank line;
 * a ChangeRecord holds such bytes for many watchers, and eventBytes gives each the part after the
 * id it already has. startPoint reads that kind of id from a reconnecting client's header or from
 * the query.
 */
#include "server/live/EventText.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvserver::live {

namespace {

TEST(EventText, ChangesAreEventsOfReplyLines) {
    // Ends at "points:" so that the expected delete event can be built from it: a delete keeps the
    // word but drops the points themselves.
    const std::string stroke =
        " client_time:5 server_time:9 user_name:kiwi@1 "
        "pen_properties:color=ff000000,width=3,density=128 layer:0 points:";
    const std::string stored = stroke + " 1-2 3-4";
    // The flag marks a delete. The ids jump from 8 to 12 so that an id between two events can be
    // asked for below.
    const EventBatch batch =
        formatChanges("c@1", {{7, false, stored}, {8, true, stored}, {12, false, stored}});
    const std::string append = "id: 7\ndata: c@1: append: " + stored + "\n\n";
    const std::string removed = "id: 8\ndata: c@1: delete: " + stroke + "\n\n";
    const std::string later = "id: 12\ndata: c@1: append: " + stored + "\n\n";
    EXPECT_EQ(batch.bytes, append + removed + later);
    EXPECT_EQ(batch.last(), 12);
    // A watcher that has some of the batch is sent the rest, from an event's start.
    const struct {
        // The offset is the start of the first event with a greater id. With 11 that is event 12,
        // the same place as with 8; with 12 or 40 nothing is left, so it is the end of the bytes.
        std::int64_t had;
        std::size_t offset;
    } cases[] = {{0, 0},
                 {6, 0},
                 {7, append.size()},
                 {8, append.size() + removed.size()},
                 {11, append.size() + removed.size()},
                 {12, batch.bytes.size()},
                 {40, batch.bytes.size()}};
    for (const auto& c : cases) EXPECT_EQ(batch.offsetAfter(c.had), c.offset) << c.had;
    // No changes must give no bytes at all, not an empty event.
    EXPECT_EQ(formatChanges("c@1", {}).bytes, "");
    EXPECT_EQ(watchersEvent(3), "event: watchers\ndata: 3\n\n");
}

// A record is framed once, by whichever watcher's thread comes first; every watcher is given its
// part of those same bytes, and only changes, which carry ids, are cut.
TEST(EventText, ARecordIsFramedOnceAndEachWatcherGetsItsPart) {
    const std::string stored = " client_time:5 server_time:9 user_name:kiwi@1 layer:0 points: 1-2";
    const auto batch = ChangeRecord::changes("c@1", {{7, false, stored}, {9, false, stored}});
    const auto watchers = ChangeRecord::watchers(4);
    const auto presence = ChangeRecord::presence({4, {"anna@1", "bert@2"}});
    const auto nobody = ChangeRecord::presence({2, {}});
    const auto preview = ChangeRecord::preview("c@1: preview: 3" + stored);
    const std::string seven = "id: 7\ndata: c@1: append: " + stored + "\n\n";
    const std::string nine = "id: 9\ndata: c@1: append: " + stored + "\n\n";
    const struct {
        // A reference, so rows share the records above; a temporary bound in this braced list
        // lives as long as the array.
        const std::shared_ptr<const ChangeRecord>& record;
        std::int64_t after;
        std::string bytes;
    } cases[] = {
        {batch, 0, seven + nine},
        {batch, 7, nine},
        {batch, 8, nine},
        {watchers, 0, "event: watchers\ndata: 4\n\n"},
        {watchers, 12, "event: watchers\ndata: 4\n\n"},
        {presence, 12, "event: presence\ndata: 4 anna@1 bert@2\n\n"},
        {nobody, 0, "event: presence\ndata: 2\n\n"},
        {preview, 12, "event: preview\ndata: c@1: preview: 3" + stored + "\n\n"},
        {ChangeRecord::keepAlive(), 0, ":\n\n"},
    };
    for (const auto& c : cases) {
        const Piece piece = eventBytes(Handout{c.record, c.after});
        EXPECT_EQ(piece.bytes, c.bytes) << c.after;
        // The piece only points into the record's bytes, so it must also carry the record that
        // keeps them alive.
        EXPECT_EQ(piece.owner, c.record);
    }

    // A new record, because the loop above has already framed `batch`; here the eight threads
    // compete for the first framing.
    const auto fresh = ChangeRecord::changes("c@1", {{7, false, stored}, {9, false, stored}});
    std::vector<const char*> starts(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < starts.size(); ++i)
        threads.emplace_back([&, i] { starts[i] = eventBytes({fresh, 0}).bytes.data(); });
    // Each thread writes only its own element, so no lock is needed, but all must be joined before
    // the elements are read.
    for (std::thread& t : threads) t.join();
    // Addresses are compared, not text: a second framing would give equal text in another buffer.
    for (const char* start : starts) EXPECT_EQ(start, starts.front());
    // The cut for a watcher that has 7 lies in the same buffer, just behind the first event.
    EXPECT_EQ(eventBytes({fresh, 7}).bytes.data(), starts.front() + seven.size());
}

// The header wins even when it is bad: "abc" beside "since=3" is refused rather than passed over.
// An absent "since" gives an empty start, but an empty, signed or overflowing value is refused.
TEST(EventText, StartsAfterLastEventIdElseSince) {
    using Start = std::optional<std::int64_t>;
    const struct {
        std::string_view last_event_id, query;
        Start start;
        bool refused = false;
    } cases[] = {
        {"", "", Start()},
        {"", "since=0", Start(0)},
        {"", "since=42", Start(42)},
        {"", "v=2&since=42&x", Start(42)},
        {"", "sincere=1", Start()},
        // A reconnecting client sends its last id beside the query it first had.
        {"17", "since=3", Start(17)},
        {"9223372036854775807", "", Start(INT64_MAX)},
        {"", "since=", Start(), true},
        {"", "since=-1", Start(), true},
        {"", "since=+1", Start(), true},
        {"", "since=1x", Start(), true},
        {"", "since=99999999999999999999", Start(), true},
        {"abc", "since=3", Start(), true},
        {" 5", "", Start(), true},
    };
    for (const auto& c : cases) {
        const StartPoint got = startPoint(c.last_event_id, c.query);
        SCOPED_TRACE(std::string(c.last_event_id) + " / " + std::string(c.query));
        if (c.refused) {
            // The string alternative is the refusal; an empty optional is a valid answer that
            // names no start.
            EXPECT_TRUE(std::holds_alternative<std::string>(got));
        } else {
            ASSERT_TRUE(std::holds_alternative<Start>(got));
            EXPECT_EQ(std::get<Start>(got), c.start);
        }
    }
}

}  // namespace

}  // namespace kvserver::live
