// A console reporter that also keeps each run's time per iteration in nanoseconds, by name, so
// that a benchmark program can print its figures as ratios against the references of the same
// run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ns[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                               : r.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                        : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
};
