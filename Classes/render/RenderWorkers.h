// A fixed set of worker threads that draw the bands of a picture at once: made when the set is
// made, reused by every call, joined when it goes. The renderer's banded drawing hands it one
// job per band; whoever calls waits, drawing bands itself, until every band is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RenderWorkers {
  public:
    // The most bands a picture is split into: more threads than this add little over the
    // cost of every band going through every stroke.
    static constexpr std::size_t kMaxBands = 8;

    // bands - 1 threads (the caller draws one band); 1 band makes none and runs everything on
    // the caller.
    explicit RenderWorkers(std::size_t bands);
    ~RenderWorkers();
    RenderWorkers(const RenderWorkers&) = delete;
    RenderWorkers& operator=(const RenderWorkers&) = delete;

    // The process's set: one band per core the process may run on (see coresAllowed), at most
    // kMaxBands; made on first use.
    static RenderWorkers& shared();

    std::size_t bands() const { return threads_.size() + 1; }

    // job(i) for every i in 0..count-1, spread over the threads and the caller, each i once;
    // returns when all have returned. Calls from several threads at once share the workers.
    // The first exception a job throws is thrown here once every job has ended.
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

  private:
    struct Batch;

    void work();
    // The next job of the batch at the queue's front, under the lock; false when none waits.
    bool take(Batch*& batch, std::size_t& index);
    // The job's exception, if it threw one.
    static std::exception_ptr runOne(const Batch& batch, std::size_t index);
    void finish(Batch& batch, std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Batch*> queue_;  // batches with jobs not taken yet, oldest first
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
