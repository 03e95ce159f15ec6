// What kelvaro-server counts for GET /metrics, in the Prometheus text format (prometheus-cpp's
// core library builds it; the HTTP server serves it). Counted as it happens: requests by route
// and status with their latency, refusals by reason, the storage writer's batches, commits and
// syncs, storage errors. Read when scraped: values their owners already keep (open connections,
// held reply bytes, pictures drawn), through samplers the owners register and drop.
// Thread-safe; owned by main, which outlives every sampler's owner. Depends on nothing else of
// the server, so that any part of it may count.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Counter;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace kvserver::metrics {

using Seconds = std::chrono::duration<double>;

// One route's requests: a counter per status, made on first use, and one latency histogram.
// Counting a request costs a counter increment and a histogram observation, no lookup.
class RouteMetrics {
  public:
    RouteMetrics(prometheus::Family<prometheus::Counter>& requests, prometheus::Histogram& latency,
                 std::string route);
    void observe(int status, Seconds took);
    const std::string& name() const { return route_; }

  private:
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Histogram& latency_;
    const std::string route_;
    std::array<std::atomic<prometheus::Counter*>, 600> by_status_{};  // indexed by status
};

class ServerMetrics {
  public:
    ServerMetrics();
    ~ServerMetrics();
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // The route's metrics, made once; the reference lives as long as this object.
    RouteMetrics& route(std::string_view name);
    // A request refused before it changed anything: `reason` is one of a few fixed words.
    void refused(int status, std::string_view reason);

    // The storage writer's: a batch of `changes` committed in `took`; syncs of commits made
    // apart from them; a storage call that failed (`operation`: read, write or sync).
    void committed(std::size_t changes, Seconds took);
    void synced(Seconds took);
    void storageError(std::string_view operation);

    // A value read at each scrape. Dropping the handle stops the reading; it must be dropped
    // before whatever `read` reads goes.
    enum class Kind { Gauge, Counter };
    class Sampler {
      public:
        Sampler() = default;
        Sampler(Sampler&& other) noexcept;
        Sampler& operator=(Sampler&& other) noexcept;
        ~Sampler();

      private:
        friend class ServerMetrics;
        Sampler(ServerMetrics* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        ServerMetrics* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // `labels` ("name=value" pairs) tell samples of one name apart; samples of one name share
    // its help and kind.
    [[nodiscard]] Sampler sample(std::string name, std::string help, Kind kind,
                                 std::function<double()> read,
                                 std::vector<std::pair<std::string, std::string>> labels = {});

    // The exposition of everything counted and sampled so far.
    std::string text() const;

    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  private:
    struct Sampled {
        std::uint64_t id;
        std::string name;
        std::string help;
        Kind kind;
        std::function<double()> read;
        std::vector<std::pair<std::string, std::string>> labels;
    };
    void drop(std::uint64_t id);

    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Histogram>& latency_;
    prometheus::Family<prometheus::Counter>& refused_;
    prometheus::Histogram& batch_changes_;
    prometheus::Histogram& commit_seconds_;
    prometheus::Histogram& sync_seconds_;
    prometheus::Family<prometheus::Counter>& storage_errors_;
    mutable std::mutex mutex_;  // of routes_ and sampled_
    std::vector<std::unique_ptr<RouteMetrics>> routes_;
    std::vector<Sampled> sampled_;
    std::uint64_t next_id_ = 1;
};

}  // namespace kvserver::metrics
