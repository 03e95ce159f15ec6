// kelvaro-server end to end on a small disk of its own that fills and empties: writes are refused
// while it is full and come back once space is free, without a restart and after one, /readyz
// tells which, nothing acked is lost, and the write-ahead log stays near its budget throughout.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/storage/SqliteStorage.h"
#include "tests/e2e/server_e2e_util.h"
#include "tests/e2e/server_harness.h"

namespace kvtest {

namespace {

using Keys = std::vector<std::string>;
const std::string kCanvas = "kiwi@20100315092805121";
const std::string kPainter = "kiwi@20100315092805120";

// A tmpfs mounted in a mount namespace of this process's own, which the server it starts
// inherits and which ends with it (each test runs in a process of its own).
class SmallDisk {
  public:
    explicit SmallDisk(const char* size) {
        if (::unshare(CLONE_NEWNS) != 0) {
            problem_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            problem_ = std::string("making / private: ") + std::strerror(errno);
        } else if (::mount("kelvaro-disk", dir_.path().c_str(), "tmpfs", 0,
                           (std::string("size=") + size).c_str()) != 0) {
            problem_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (problem_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why the disk could not be mounted; empty when it is.
    const std::string& problem() const { return problem_; }
    const std::string& path() const { return dir_.path(); }

    // Takes every byte still free, with a file beside the database.
    void fill() {
        const int fd = ::open(ballast().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t size = chunk.size(); size >= 512; size /= 2) {
            while (::write(fd, chunk.data(), size) > 0) {
            }
        }
        ::close(fd);
    }
    void empty() { ::unlink(ballast().c_str()); }

  private:
    std::string ballast() const { return dir_.path() + "/ballast"; }

    TempDir dir_{"kelvaro-e2e-disk"};
    std::string problem_;
};

class DiskE2E : public ::testing::Test {
  public:
    void SetUp() override {
        if (!disk.problem().empty())
            GTEST_SKIP() << "needs a small tmpfs of its own, which this test cannot mount here ("
                         << disk.problem() << ")";
    }
    std::string db() const { return disk.path() + "/kelvaro.sqlite3"; }
    void start() {
        server.reset();
        server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--db", db(), "--storage-timeout", "2000"},
            logs.path() + "/server.log");
    }

    // The next stroke, about 200 KB of text.
    KVStroke nextStroke() {
        const std::lock_guard hold(mutex_);
        KVStroke stroke = makeStroke(kPainter, ++client_time_);
        for (int i = 0; i < 20000; ++i) {
            stroke.points_x.push_back(100 + i % 97);
            stroke.points_y.push_back(200 + i % 89);
        }
        return stroke;
    }
    // Sends it and gives the status, remembering the strokes acked.
    int send(HttpClient& client, const KVStroke& stroke) {
        const int status = client.post(appendCommand(kCanvas, stroke)).status;
        const std::lock_guard hold(mutex_);
        if (status == 200)
            acked_.push_back(stroke.user_name + "/" + std::to_string(stroke.client_time));
        return status;
    }
    // One stroke after another, each looked at the log after it.
    int append(HttpClient& client) {
        const int status = send(client, nextStroke());
        largest_log_ = std::max(largest_log_, logBytes());
        return status;
    }
    // `count` strokes at once, each from a connection of its own, so that they are committed
    // together: a log that grows past its budget in one go.
    void burst(int count) {
        std::vector<std::thread> senders;
        for (int i = 0; i < count; ++i) {
            senders.emplace_back([this, port = server->port()] {
                HttpClient client(port);
                EXPECT_EQ(send(client, nextStroke()), 200);
            });
        }
        for (std::thread& t : senders) t.join();
    }

    std::uintmax_t logBytes() const {
        std::error_code ec;
        const std::uintmax_t n = std::filesystem::file_size(db() + "-wal", ec);
        return ec ? 0 : n;
    }

    // Fills the disk and writes on until a write is refused and /readyz says so; a log that
    // has room left in it takes a few writes more.
    void fillUntilRefused(HttpClient& client) {
        for (int round = 0; round < 100; ++round) {
            disk.fill();
            const int status = append(client);
            ASSERT_TRUE(status == 200 || status == 503) << status;
            if (status == 503 && client.get("/readyz").status == 503) return;
        }
        FAIL() << "writes never failed on a full disk";
    }

    // Whether the log comes back within its budget, looked at for a few seconds.
    bool logWithinBudget() const {
        for (int i = 0; i < 100; ++i) {
            if (logBytes() <= std::uintmax_t(kvserver::kSqliteLogBudget)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Every stroke acked is stored, and the log stayed near its budget.
    void expectNothingLost(HttpClient& client) {
        const Keys stored = replyKeys(client.post(getStrokesCommand(kCanvas)).body);
        for (const std::string& key : acked_)
            EXPECT_NE(std::find(stored.begin(), stored.end(), key), stored.end()) << key;
        // Nothing that went one write at a time grew the log much past its budget.
        EXPECT_LE(largest_log_, std::uintmax_t(2 * kvserver::kSqliteLogBudget));
        EXPECT_TRUE(logWithinBudget()) << logBytes();
    }

    SmallDisk disk{"48m"};
    TempDir logs{"kelvaro-e2e-disk-log"};
    std::unique_ptr<ServerProcess> server;

  private:
    std::mutex mutex_;
    std::int64_t client_time_ = 1000;
    Keys acked_;
    std::uintmax_t largest_log_ = 0;
};

TEST_F(DiskE2E, WritesComeBackOnceTheFullDiskHasSpaceAgain) {
    start();
    HttpClient client(server->port());
    // A watcher that takes every change as it comes: the server's readers run beside its
    // writes, as they do on a canvas someone watches.
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        EventStreamClient stream(server->port(), "/canvas/" + kCanvas + "/events");
        while (watching) stream.next(std::chrono::milliseconds(100));
    });
    for (int i = 0; i < 20; ++i) ASSERT_EQ(append(client), 200);
    // More than twice the budget at once: the log grows past it, and is cut back after.
    burst(48);
    EXPECT_TRUE(logWithinBudget()) << logBytes();
    EXPECT_EQ(client.get("/readyz").status, 200);

    fillUntilRefused(client);
    EXPECT_EQ(client.get("/healthz").status, 200);

    disk.empty();
    EXPECT_EQ(append(client), 200);
    EXPECT_EQ(client.get("/readyz").status, 200);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(append(client), 200);
    // Full and emptied once more: the log did not keep what the failed writes grew it by.
    fillUntilRefused(client);
    disk.empty();
    EXPECT_EQ(append(client), 200);
    watching = false;
    watcher.join();
    expectNothingLost(client);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(DiskE2E, AServerStartedOnAFullDiskWritesOnceSpaceIsFree) {
    start();
    // Stopped on the full disk, its log left behind; then stopped with room, and the disk
    // filled while it was down.
    for (const bool stopFull : {true, false}) {
        SCOPED_TRACE(stopFull ? "stopped on a full disk" : "the disk filled while stopped");
        {
            HttpClient client(server->port());
            for (int i = 0; i < 10; ++i) ASSERT_EQ(append(client), 200);
            if (stopFull) fillUntilRefused(client);
        }
        ASSERT_EQ(server->stop(), 0);
        disk.fill();

        start();
        HttpClient client(server->port());
        EXPECT_EQ(client.get("/healthz").status, 200);
        fillUntilRefused(client);
        disk.empty();
        EXPECT_EQ(append(client), 200);
        EXPECT_EQ(client.get("/readyz").status, 200);
        expectNothingLost(client);
    }
    EXPECT_EQ(server->stop(), 0);
}

}  // namespace

}  // namespace kvtest
