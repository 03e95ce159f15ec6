#include "Classes/render/RenderWorkers.h"

#include <algorithm>

#include "Classes/render/Cores.h"

// One call's jobs. It lives on the caller's stack: nobody touches it after the last job has
// been counted in, which happens under the lock the caller waits on.
struct RenderWorkers::Batch {
    const std::function<void(std::size_t)>* job = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;  // the next job to hand out
    std::size_t done = 0;
    std::exception_ptr error;
    std::condition_variable finished;
};

RenderWorkers::RenderWorkers(std::size_t bands) {
    const std::size_t threads = std::min(std::max<std::size_t>(bands, 1), kMaxBands) - 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

RenderWorkers::~RenderWorkers() {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

RenderWorkers& RenderWorkers::shared() {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    // A build without threads (the browser's) draws every band on the calling thread.
    static RenderWorkers workers(1);
#else
    static RenderWorkers workers(coresAllowed());
#endif
    return workers;
}

void RenderWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (threads_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    Batch batch;
    batch.job = &job;
    batch.count = count;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(&batch);
    }
    wake_.notify_all();
    // The caller draws too, taking jobs of its own batch only, so that it never waits on
    // someone else's picture.
    for (;;) {
        std::size_t index = 0;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (batch.next == batch.count) break;
            index = batch.next++;
            if (batch.next == batch.count)
                queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
        }
        finish(batch, runOne(batch, index));
    }
    std::unique_lock<std::mutex> hold(mutex_);
    batch.finished.wait(hold, [&] { return batch.done == batch.count; });
    if (batch.error) std::rethrow_exception(batch.error);
}

void RenderWorkers::work() {
    for (;;) {
        Batch* batch = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (!take(batch, index)) return;
        }
        finish(*batch, runOne(*batch, index));
    }
}

bool RenderWorkers::take(Batch*& batch, std::size_t& index) {
    if (queue_.empty()) return false;
    batch = queue_.front();
    index = batch->next++;
    if (batch->next == batch->count) queue_.pop_front();
    return true;
}

std::exception_ptr RenderWorkers::runOne(const Batch& batch, std::size_t index) {
    try {
        (*batch.job)(index);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void RenderWorkers::finish(Batch& batch, std::exception_ptr error) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (error && !batch.error) batch.error = std::move(error);
    if (++batch.done == batch.count) batch.finished.notify_all();
}
