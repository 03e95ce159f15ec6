// A storage connection for tests that hands every call to another one: a test derives from it and
// overrides only the calls it holds, counts or fails. beforeEachCall() runs first in every
// forwarded call (a connection that went away throws there). Owns the inner connection.
#pragma once

#include <memory>
#include <utility>

#include "server/storage/Storage.h"

namespace kvserver {

// Each override runs the hook, then passes its arguments on and returns the inner result
// unchanged. A call added here needs the hook first too, or tests that count or fail calls through
// it would miss that one.
class ForwardingConnection : public StorageConnection {
  public:
    // `inner` must not be null: the forwarding calls dereference it without a check.
    explicit ForwardingConnection(std::unique_ptr<StorageConnection> inner)
        : inner_(std::move(inner)) {}

    std::vector<CatchUp> apply(const std::vector<Change>& changes, std::int64_t now_ms) override {
        beforeEachCall();
        return inner_->apply(changes, now_ms);
    }
    // The hook runs when syncApart() is called, not when the returned function runs. A test that
    // wants to hold or fail that later step has to wrap the function itself.
    std::function<void()> syncApart() override {
        beforeEachCall();
        return inner_->syncApart();
    }
    std::optional<std::vector<std::string>> strokes(std::string_view canvas) override {
        beforeEachCall();
        return inner_->strokes(canvas);
    }
    std::optional<CanvasAt> canvasAt(std::string_view canvas) override {
        beforeEachCall();
        return inner_->canvasAt(canvas);
    }
    StrokePage strokesAt(const CanvasAt& at, std::int64_t after, std::size_t max_strokes,
                         std::size_t max_bytes) override {
        beforeEachCall();
        return inner_->strokesAt(at, after, max_strokes, max_bytes);
    }
    bool deletedSince(const CanvasAt& at, std::int64_t since) override {
        beforeEachCall();
        return inner_->deletedSince(at, since);
    }
    void probe() override {
        beforeEachCall();
        inner_->probe();
    }
    std::vector<std::string> searchCanvases(std::string_view nickname, std::size_t limit) override {
        beforeEachCall();
        return inner_->searchCanvases(nickname, limit);
    }
    std::vector<FoundCanvas> searchCanvasRows(std::string_view nickname,
                                              std::size_t limit) override {
        beforeEachCall();
        return inner_->searchCanvasRows(nickname, limit);
    }
    std::optional<CanvasSnapshot> snapshot(std::string_view canvas) override {
        beforeEachCall();
        return inner_->snapshot(canvas);
    }
    std::vector<StoredChange> changesAfter(std::string_view canvas, std::int64_t seq,
                                           std::size_t limit, std::size_t max_bytes) override {
        beforeEachCall();
        return inner_->changesAfter(canvas, seq, limit, max_bytes);
    }
    std::int64_t currentSeq(std::string_view canvas) override {
        beforeEachCall();
        return inner_->currentSeq(canvas);
    }

  protected:
    // Runs on the caller's thread. If it throws, the inner connection is not reached and the
    // exception goes to the caller.
    virtual void beforeEachCall() {}
    // Calls made through this go past beforeEachCall(); an override that wants the hook calls the
    // ForwardingConnection version instead. The reference is valid only as long as this object.
    StorageConnection& inner() { return *inner_; }

  private:
    std::unique_ptr<StorageConnection> inner_;
};

}  // namespace kvserver
