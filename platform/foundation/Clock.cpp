/*
 * Hands out the time through one process-wide pointer and turns an instant into text. A null
 * pointer stands for the system clock, so Clock::current() works before anything is installed.
 * ScopedClock saves the pointer and puts it back, so nested scopes must end in the reverse order
 * of their creation. formatGMT() turns seconds into whole milliseconds, has civil() split them
 * into calendar fields, then walks the pattern by runs of equal characters.
 */
#include "platform/foundation/Clock.h"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace foundation {

namespace {

const Clock& systemClock() {
    static const Clock clock;
    return clock;
}

const Clock* installed = nullptr;

struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second, millisecond;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar date (H. Hinnant's algorithm).
CivilTime civil(std::int64_t ms) {
    const std::int64_t msPerDay = 86400000;
    std::int64_t days = ms / msPerDay, rest = ms % msPerDay;
    // Division rounds toward zero, so an instant before 1970 has to borrow a day: -1 ms gives day
    // -1 and rest 86399999, which is 1969-12-31 23:59:59.999.
    if (rest < 0) rest += msPerDay, --days;
    // Years are counted from 1 March, which puts the leap day last. Day 0 gives yoe 369, doy 306
    // and mp 10, hence 1 January, and the year 1969 gains 1 because the month is not after
    // February.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            int(rest / 3600000),
            int(rest / 60000 % 60),
            int(rest / 1000 % 60),
            int(rest % 1000)};
}

// `digits` is a least width and never cuts: 2010 for "yy" stays "2010", and -5 for "yyyy" is
// "-0005".
void appendNumber(std::string& out, std::int64_t v, std::size_t digits) {
    std::string s = std::to_string(v < 0 ? -v : v);
    if (v < 0) out += '-';
    if (s.size() < digits) out.append(digits - s.size(), '0');
    out += s;
}

}  // namespace

double Clock::secondsSince1970() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

const Clock& Clock::current() {
    return installed != nullptr ? *installed : systemClock();
}

void Clock::install(const Clock* clock) {
    installed = clock;
}

ScopedClock::ScopedClock(const Clock& clock) : previous_(installed) {
    Clock::install(&clock);
}

ScopedClock::~ScopedClock() {
    Clock::install(previous_);
}

std::string formatGMT(double secondsSince1970, std::string_view pattern) {
    // Beyond about 292 million years a millisecond count no longer fits; keep to that range.
    const double limit = 9.2e15;
    double ms = std::floor(secondsSince1970 * 1000.0);
    // Only NaN differs from itself. It becomes 1970, as converting it to an integer would be
    // undefined.
    if (!(ms == ms)) ms = 0.0;
    ms = ms > limit ? limit : (ms < -limit ? -limit : ms);
    const CivilTime t = civil(std::int64_t(ms));
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == pattern[i]) ++run;
        const char c = pattern[i];
        const std::int64_t value = c == 'y'   ? t.year
                                   : c == 'M' ? t.month
                                   : c == 'd' ? t.day
                                   : c == 'H' ? t.hour
                                   : c == 'm' ? t.minute
                                   : c == 's' ? t.second
                                   : c == 'S' ? t.millisecond
                                              : -1;
        // -1 marks a character that is no field, but a year may itself be negative.
        if (value < 0 && c != 'y')
            out.append(run, c);
        else
            appendNumber(out, value, run);
        i += run;
    }
    return out;
}

}  // namespace foundation
