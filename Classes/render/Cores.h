// How many cores this process may run on: the processors of its affinity mask, which a
// `taskset` or a container's CPU set narrows, where the count of the machine's hardware threads
// does not. For whoever sizes a set of worker threads (the render workers, the server).
#pragma once

#include <cstddef>

// At least 1; the hardware threads where the platform has no affinity mask.
std::size_t coresAllowed();
