#include "platform/foundation/RunLoop.h"

#include "platform/foundation/BackoffTimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using foundation::RunLoop;
using namespace std::chrono_literals;

TEST(RunLoopTimers, RunOnceEachInDueOrderAndNeverWhenCancelled) {
    RunLoop& loop = RunLoop::main();
    std::vector<std::string> ran;
    loop.scheduleTimer(40ms, [&] { ran.push_back("late"); });
    const std::uint64_t cancelled = loop.scheduleTimer(10ms, [&] { ran.push_back("cancelled"); });
    loop.scheduleTimer(0ms, [&] {
        ran.push_back("first");
        // Scheduled from a timer with no delay: the next pass, not this one.
        loop.scheduleTimer(0ms, [&] { ran.push_back("rescheduled"); });
    });
    loop.cancelTimer(cancelled);
    loop.cancelTimer(cancelled);
    EXPECT_TRUE(loop.runUntil([&] { return ran.size() >= 3; }, 2s));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "rescheduled", "late"}));
    EXPECT_EQ(loop.timersScheduled(), 0u);
}

TEST(RunLoopTimers, ADueTimerEndsTheHeadlessWait) {
    RunLoop& loop = RunLoop::main();
    bool ran = false;
    loop.scheduleTimer(20ms, [&] { ran = true; });
    const auto start = std::chrono::steady_clock::now();
    // One long wait: it must end at the timer, not after the whole second.
    while (!ran && std::chrono::steady_clock::now() - start < 2s) loop.runOnce(1000ms);
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// A driven loop hands the earliest due time to its driver's one timer.
struct TimerDriver : foundation::RunLoopDriver {
    long last = -2;
    void watchSocket(int, Watch) override {}
    void setTimer(long milliseconds) override { last = milliseconds; }
    void wakeUp() override {}
};

TEST(RunLoopTimers, ADriverIsAskedForTheEarliestTimer) {
    RunLoop& loop = RunLoop::main();
    TimerDriver driver;
    loop.setDriver(&driver);
    EXPECT_EQ(driver.last, -1);
    bool ran = false;
    const std::uint64_t later = loop.scheduleTimer(60000ms, [] {});
    EXPECT_GT(driver.last, 59000);
    loop.scheduleTimer(0ms, [&] { ran = true; });
    EXPECT_EQ(driver.last, 0);
    loop.timerExpired();
    EXPECT_TRUE(ran);
    EXPECT_GT(driver.last, 59000) << "the later timer is programmed again";
    loop.cancelTimer(later);
    EXPECT_EQ(driver.last, -1);
    loop.setDriver(nullptr);
}

TEST(BackoffTimer, WaitsTwiceAsLongAfterEachFailureUpToTheLongestAndAgainFromTheFirst) {
    foundation::BackoffTimer backoff(10ms, 40ms);
    std::vector<long long> waits;
    for (int i = 0; i < 4; ++i) {
        waits.push_back(backoff.nextWait().count());
        bool ran = false;
        backoff.failed([&] { ran = true; });
        EXPECT_TRUE(backoff.isWaiting());
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran; }, 2s));
        EXPECT_FALSE(backoff.isWaiting());
    }
    EXPECT_EQ(waits, (std::vector<long long>{10, 20, 40, 40}));
    backoff.succeeded();
    EXPECT_EQ(backoff.nextWait(), 10ms);

    // A wait the peer asked for is taken once; a success cancels what waits.
    bool ran = false;
    backoff.failed([&] { ran = true; }, 60000ms);
    EXPECT_TRUE(backoff.isWaiting());
    backoff.succeeded();
    EXPECT_FALSE(backoff.isWaiting());
    RunLoop::main().runOnce(0ms);
    EXPECT_FALSE(ran);
    EXPECT_EQ(RunLoop::main().timersScheduled(), 0u);
}

// A hurried retry runs at once, whatever wait it had; the next failure waits as it would have.
TEST(BackoffTimer, AHurriedRetryRunsAtOnceAndTheWaitsGoOn) {
    foundation::BackoffTimer backoff(60000ms, 120000ms, 0.5);
    bool ran = false;
    backoff.hurry();  // nothing waits: nothing happens
    EXPECT_FALSE(backoff.isWaiting());
    backoff.failed([&] { ran = true; });
    backoff.hurry();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran; }, 5s));
    EXPECT_EQ(backoff.nextWait(), 120000ms);
}

}  // namespace
