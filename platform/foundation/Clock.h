// The time of day for the whole process, and its GMT text form. Everything that needs "now"
// asks Clock::current(), so tests can install a clock of their own and check identifiers and
// time-outs at exact instants.
#pragma once

#include <string>
#include <string_view>

namespace foundation {

class Clock {
  public:
    virtual ~Clock() = default;

    // Seconds since 1970-01-01 00:00 UTC. The base class reads the system clock.
    virtual double secondsSince1970() const;

    // The clock in use: the system clock unless another has been installed.
    static const Clock& current();
    // Installs a clock (not owned; it must outlive its use), or the system clock for nullptr.
    static void install(const Clock* clock);
};

// A clock standing still at the time it is set to.
class FixedClock : public Clock {
  public:
    explicit FixedClock(double seconds = 0.0) : seconds_(seconds) {}
    double secondsSince1970() const override { return seconds_; }
    void set(double seconds) { seconds_ = seconds; }
    void advance(double seconds) { seconds_ += seconds; }

  private:
    double seconds_;
};

// Installs a clock for the lifetime of the scope, then the one that was in use before.
class ScopedClock {
  public:
    explicit ScopedClock(const Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    const Clock* previous_;
};

// The instant in the GMT time zone, whatever the process's time zone, by a date pattern:
// yyyy year, MM month, dd day, HH hour 00-23, mm minute, ss second, SSS millisecond; any other
// character stands for itself. The milliseconds are those of seconds × 1000 rounded down.
// "yyyyMMddHHmmssSSS" gives 17 digits, e.g. 20100315092805120.
std::string formatGMT(double secondsSince1970, std::string_view pattern);

}  // namespace foundation
