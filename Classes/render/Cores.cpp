/*
 * Counts the processors in the calling thread's Linux affinity mask, or falls back to the hardware
 * thread count, taking 1 when that is unknown.
 */
#include "Classes/render/Cores.h"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

std::size_t coresAllowed() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return std::size_t(count);
    }
#endif
    const unsigned threads = std::thread::hardware_concurrency();
    return threads > 0 ? threads : 1;
}
