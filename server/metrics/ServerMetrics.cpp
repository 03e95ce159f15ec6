/*
 * Keeps counters and histograms in a Prometheus registry and writes them out as text together with
 * values read on demand. Events reach the registry when they are reported, through metric objects
 * that are either kept by reference or looked up by label. Sampled values take another path:
 * sample() registers a callback, and text() calls it at each scrape until the Sampler handle goes.
 * One mutex guards both the list of routes and the list of samples, and it is held while the
 * callbacks run.
 */
#include "server/metrics/ServerMetrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace kvserver::metrics {

namespace {

using prometheus::Counter;
using prometheus::Histogram;

// Seconds, from a fraction of a millisecond (a health check) to the storage's time limit.
const Histogram::BucketBoundaries kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// A batch counts in the first bucket whose bound is not below it: 3 changes fall in the bucket of
// 4, and 1025 go past the last bound into the implicit +Inf bucket.
const Histogram::BucketBoundaries kBatchBuckets = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

}  // namespace

RouteMetrics::RouteMetrics(prometheus::Family<Counter>& requests, Histogram& latency,
                           std::string route)
    : requests_(requests), latency_(latency), route_(std::move(route)) {}

void RouteMetrics::observe(int status, Seconds took) {
    latency_.Observe(took.count());
    // Keeps the index inside by_status_: 404 stays 404, while 99, 600 or a negative status share
    // slot 0 and are exposed with the status label "0".
    const std::size_t at = status >= 100 && status < 600 ? std::size_t(status) : 0;
    // Two threads may both find the slot empty. Both then get the same counter from the family and
    // store the same pointer, so no count is lost and no lock is needed.
    Counter* counter = by_status_[at].load(std::memory_order_acquire);
    if (counter == nullptr) {
        // The family gives every thread that asks for the same labels the same counter.
        counter = &requests_.Add({{"route", route_}, {"status", std::to_string(at)}});
        by_status_[at].store(counter, std::memory_order_release);
    }
    counter->Increment();
}

// registry_ has to stay the first member: each later initializer registers with it and keeps a
// reference to a family or histogram that the registry owns.
ServerMetrics::ServerMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      requests_(prometheus::BuildCounter()
                    .Name("kelvaro_http_requests_total")
                    .Help("HTTP requests answered, by route and status")
                    .Register(*registry_)),
      latency_(prometheus::BuildHistogram()
                   .Name("kelvaro_http_request_duration_seconds")
                   .Help("Time from a request's header to its answer, by route")
                   .Register(*registry_)),
      refused_(prometheus::BuildCounter()
                   .Name("kelvaro_refused_total")
                   .Help("Requests and connections refused before anything changed, by status "
                         "and reason")
                   .Register(*registry_)),
      batch_changes_(prometheus::BuildHistogram()
                         .Name("kelvaro_storage_batch_changes")
                         .Help("Changes committed in one transaction of the storage writer")
                         .Register(*registry_)
                         .Add({}, kBatchBuckets)),
      commit_seconds_(prometheus::BuildHistogram()
                          .Name("kelvaro_storage_commit_seconds")
                          .Help("Time the storage writer took for one batch's transaction")
                          .Register(*registry_)
                          .Add({}, kLatencyBuckets)),
      sync_seconds_(prometheus::BuildHistogram()
                        .Name("kelvaro_storage_sync_seconds")
                        .Help("Time one sync of the commits made meanwhile took")
                        .Register(*registry_)
                        .Add({}, kLatencyBuckets)),
      storage_errors_(prometheus::BuildCounter()
                          .Name("kelvaro_storage_errors_total")
                          .Help("Storage calls that failed, by operation")
                          .Register(*registry_)) {}

ServerMetrics::~ServerMetrics() = default;

// Searches the known routes one by one under the lock, so a caller does best to ask once and keep
// the reference. The route's histogram is made here and shows up in scrapes before the first
// request, whereas its counters appear status by status.
RouteMetrics& ServerMetrics::route(std::string_view name) {
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) {
        if (r->name() == name) return *r;
    }
    Histogram& latency = latency_.Add({{"route", std::string(name)}}, kLatencyBuckets);
    // Each RouteMetrics sits behind a pointer, so references given out earlier stay valid when the
    // vector grows. Its atomics could not be moved anyway.
    routes_.push_back(std::make_unique<RouteMetrics>(requests_, latency, std::string(name)));
    return *routes_.back();
}

void ServerMetrics::refused(int status, std::string_view reason) {
    // Every new pair of status and reason becomes a series that stays in the registry, which is
    // why free text must not be passed as the reason.
    refused_.Add({{"status", std::to_string(status)}, {"reason", std::string(reason)}}).Increment();
}

void ServerMetrics::committed(std::size_t changes, Seconds took) {
    batch_changes_.Observe(double(changes));
    commit_seconds_.Observe(took.count());
}

void ServerMetrics::synced(Seconds took) {
    sync_seconds_.Observe(took.count());
}

void ServerMetrics::storageError(std::string_view operation) {
    storage_errors_.Add({{"operation", std::string(operation)}}).Increment();
}

// The moved-from handle loses its owner, so its destructor drops nothing and the registration has
// exactly one handle.
ServerMetrics::Sampler::Sampler(Sampler&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

ServerMetrics::Sampler& ServerMetrics::Sampler::operator=(Sampler&& other) noexcept {
    if (this != &other) {
        // Takes over the present registration and drops it at the end of this block, after the
        // handle has taken the other one's.
        Sampler gone(std::move(*this));
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

ServerMetrics::Sampler::~Sampler() {
    // drop() waits for the mutex that text() holds while reading, so once this returns the
    // callback is neither running nor called again. A callback must therefore not create or
    // destroy a Sampler itself, as that would lock the same mutex twice.
    if (owner_ != nullptr) owner_->drop(id_);
}

ServerMetrics::Sampler ServerMetrics::sample(
    std::string name, std::string help, Kind kind, std::function<double()> read,
    std::vector<std::pair<std::string, std::string>> labels) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    sampled_.push_back(
        Sampled{id, std::move(name), std::move(help), kind, std::move(read), std::move(labels)});
    return Sampler(this, id);
}

void ServerMetrics::drop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(sampled_, [id](const Sampled& s) { return s.id == id; });
}

std::string ServerMetrics::text() const {
    // Collected before the lock is taken, so the counted values and the sampled ones are not of
    // exactly the same instant.
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    {
        // Samples of one name make one family, in the order their names were first seen.
        std::lock_guard lock(mutex_);
        // Maps a sample's name to its family's index. With 5 families collected, the first new
        // name gets index 5, the place push_back then fills; a second sample of that name finds 5
        // again and adds its metric there.
        std::map<std::string, std::size_t> at;
        for (const Sampled& s : sampled_) {
            auto [it, fresh] = at.emplace(s.name, families.size());
            if (fresh) {
                prometheus::MetricFamily family;
                family.name = s.name;
                family.help = s.help;
                family.type = s.kind == Kind::Gauge ? prometheus::MetricType::Gauge
                                                    : prometheus::MetricType::Counter;
                families.push_back(std::move(family));
            }
            prometheus::ClientMetric metric;
            for (const auto& [name, value] : s.labels) metric.label.push_back({name, value});
            // Runs the owner's callback under mutex_, so a slow one holds up other scrapes,
            // route() and the making and dropping of samplers.
            const double value = s.read();
            if (s.kind == Kind::Gauge)
                metric.gauge.value = value;
            else
                metric.counter.value = value;
            families[it->second].metric.push_back(std::move(metric));
        }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace kvserver::metrics
