// kelvaro-server end to end with strokes of about 880 KB, under the largest body: what one
// address can make the server hold by asking for much and reading nothing, or by a burst to many
// watchers. Each attack runs against a server of default settings (but for the points a stroke
// may have) on a canvas of 160 such strokes, the server's resident memory sampled from /proc
// throughout, while an honest client on another address paints, reads its canvas and watches it.
// Every load is bounded in count and time and stays on 127.0.0.0/8.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "tests/e2e/server_attack_util.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using namespace std::chrono_literals;

const std::string kCanvas = "fig@20100315092805121";
const std::string kPainter = "fig@20100315092805120";
const std::string kBurst = "plum@20100315092805121";
const std::string kHonest = "pear@20100315092805121";
constexpr int kStrokes = 160;
constexpr int kPoints = 110000;  // about 880 KB as text
constexpr long kCeilingKiB = 600 * 1024;

// The largest resident memory of a process while it runs, sampled every 20 ms.
class PeakMemory {
  public:
    explicit PeakMemory(pid_t pid) : pid_(pid) {
        sampler_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), rssKiB(pid_));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~PeakMemory() { finish(); }
    long finish() {
        stop_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_ = std::max(peak_.load(), rssKiB(pid_));
    }

  private:
    const pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

// Change events of a canvas as an app takes them: reconnecting from its last id whenever the
// server closes the stream, until the event numbered `until` came.
class Watching {
  public:
    Watching(unsigned short port, const std::string& canvas, std::int64_t until,
             const std::string& from)
        : thread_([=, this] {
              std::string last;
              const auto give_up = std::chrono::steady_clock::now() + 240s;
              while (seen_ < until && std::chrono::steady_clock::now() < give_up) {
                  EventStreamClient stream(port, "/canvas/" + canvas + "/events", last, 0, from);
                  if (stream.status() != 200) {
                      std::this_thread::sleep_for(100ms);
                      continue;
                  }
                  if (last.empty()) opened_ = true;
                  while (auto e = stream.next(5s)) {
                      if (e->id.empty()) continue;
                      last = e->id;
                      seen_ = std::stoll(e->id);
                      if (seen_ >= until) break;
                  }
              }
          }) {}
    ~Watching() { join(); }
    bool opened() const { return opened_; }
    std::int64_t seen() const { return seen_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> opened_{false};
    std::atomic<std::int64_t> seen_{0};
    std::thread thread_;
};

class BigStrokesE2E : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        // The address sanitizer's quarantine would keep every freed byte resident: keep it
        // small, as no release build has one.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }

    std::unique_ptr<ServerProcess> start() {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"--db", db(), "--max-points", "200000"}, log());
    }
    std::string db() const { return dir.path() + "/kelvaro.sqlite3"; }
    std::string log() const { return dir.path() + "/server.log"; }

    TempDir dir{"kelvaro-e2e-big"};
};

// What the honest client on 127.0.0.9 must still get while an attack runs: its append
// answered, its canvas read back with the stroke, and the stroke's event on its stream.
void paintHonestly(unsigned short port, int n) {
    HttpClient painter(port, "127.0.0.9");
    const std::int64_t before = std::stoll(
        "0" + painter.post(getStrokesCommand(kHonest)).header(std::string(protocol::kSeqHeader)));
    EventStreamClient stream(port, "/canvas/" + kHonest + "/events?since=" + std::to_string(before),
                             {}, 0, "127.0.0.9");
    ASSERT_EQ(stream.status(), 200);
    const KVStroke mine = makeStroke("pear@1", 100 + n);
    ASSERT_EQ(painter.post(appendCommand(kHonest, mine)).status, 200);
    const HttpReply canvas = painter.post(getStrokesCommand(kHonest));
    ASSERT_EQ(canvas.status, 200);
    const std::vector<std::string> keys = replyKeys(canvas.body);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "pear@1/" + std::to_string(100 + n)), keys.end());
    const auto event = stream.next("message", 60s);
    ASSERT_TRUE(event) << "the honest watcher was not sent its stroke";
    EXPECT_EQ(replyKeys(event->data + "\n"),
              (std::vector<std::string>{"pear@1/" + std::to_string(100 + n)}));
}

// 300 appends from one address, twelve at a time (sent again after a 503 or a 429, as the app
// does), to a canvas that ten fast watchers of that address watch; checked as it ends: every
// append stored, every watcher saw every one.
class Burst {
  public:
    explicit Burst(unsigned short port) {
        for (int i = 0; i < 10; ++i)
            watchers_.push_back(std::make_unique<Watching>(port, kBurst, 300, "127.0.0.22"));
        for (auto& w : watchers_) {
            for (int i = 0; i < 500 && !w->opened(); ++i) std::this_thread::sleep_for(10ms);
        }
        for (int t = 0; t < kSenders; ++t) {
            senders_.emplace_back([this, port, t] {
                HttpClient client(port, "127.0.0.22");
                const std::string user = "plum" + std::to_string(t) + "@1";
                for (int i = t; i < 300; i += kSenders) {
                    const std::string command =
                        appendCommand(kBurst, bigStroke(user, 1 + i, kPoints));
                    for (int attempt = 0; attempt < 100; ++attempt) {
                        const int status = client.post(command).status;
                        if (status == 200) ++stored_;
                        if (status != 503 && status != 429) break;
                        std::this_thread::sleep_for(100ms);
                    }
                }
            });
        }
    }
    ~Burst() {
        for (auto& s : senders_) s.join();
        EXPECT_EQ(stored_, 300);
        for (auto& w : watchers_) {
            w->join();
            EXPECT_EQ(w->seen(), 300) << "a fast watcher did not see the whole burst";
        }
    }

  private:
    static constexpr int kSenders = 12;
    std::vector<std::unique_ptr<Watching>> watchers_;
    std::vector<std::thread> senders_;
    std::atomic<int> stored_{0};
};

using Unread = std::vector<std::unique_ptr<RawConnection>>;

// Readers from one address that ask for much and never read, each with a small window.
Unread unreadRequests(unsigned short port, int count, const std::string& from,
                      const std::function<std::string(int)>& request_of) {
    Unread out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::make_unique<RawConnection>(port, from, 4096));
        out.back()->send(request_of(i));
    }
    return out;
}

TEST_F(BigStrokesE2E, OneAddressHoldsTheServerUnderItsCeilingAndHonestClientsAreServed) {
    fillCanvas(db(), kCanvas, kPainter, kStrokes, kPoints);
    {
        const std::string stroke = bigStroke(kPainter, 1, kPoints).toString();
        ASSERT_GT(stroke.size(), std::size_t(850) << 10);
        ASSERT_LT(stroke.size(), std::size_t(1) << 20);
    }
    struct Attack {
        const char* name;
        // Starts the attack on `port`; returns once it is under way, with what keeps it going
        // (and checks it) until let go.
        std::function<std::shared_ptr<void>(unsigned short port)> run;
    };
    const Attack attacks[] = {
        {"streams that catch up from 0 and never read",
         [](unsigned short port) -> std::shared_ptr<void> {
             auto streams = std::make_shared<std::vector<std::unique_ptr<EventStreamClient>>>();
             for (int i = 0; i < 60; ++i)
                 streams->push_back(std::make_unique<EventStreamClient>(
                     port, "/canvas/" + kCanvas + "/events?since=0", "", 4096, "127.0.0.21"));
             std::this_thread::sleep_for(3s);
             return streams;
         }},
        {"a burst of 300 appends to 10 fast watchers",
         [](unsigned short port) -> std::shared_ptr<void> {
             auto burst = std::make_shared<Burst>(port);
             std::this_thread::sleep_for(3s);
             return burst;
         }},
        {"get_strokes of the canvas, never read",
         [](unsigned short port) -> std::shared_ptr<void> {
             auto unread = std::make_shared<Unread>(unreadRequests(port, 40, "127.0.0.23", [](int) {
                 return request("POST", "/", getStrokesCommand(kCanvas));
             }));
             std::this_thread::sleep_for(3s);
             return unread;
         }},
        {"appends of users new to the canvas, never read",
         [](unsigned short port) -> std::shared_ptr<void> {
             auto unread =
                 std::make_shared<Unread>(unreadRequests(port, 40, "127.0.0.24", [](int i) {
                     return request(
                         "POST", "/",
                         appendCommand(kCanvas,
                                       makeStroke("new" + std::to_string(i) + "@1", 7000 + i)));
                 }));
             std::this_thread::sleep_for(3s);
             return unread;
         }},
    };
    int n = 0;
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        auto server = start();
        PeakMemory peak(server->process().pid());
        std::shared_ptr<void> holding = attack.run(server->port());
        paintHonestly(server->port(), n++);
        holding.reset();
        const long kib = peak.finish();
        std::printf("peak RSS under %s: %ld MiB\n", attack.name, kib / 1024);
        EXPECT_LT(kib, kCeilingKiB) << "peak resident memory in KiB";
        EXPECT_EQ(server->stop(), 0);
    }
}

}  // namespace

}  // namespace kvtest
