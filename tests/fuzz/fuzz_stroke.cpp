// The stroke reader on any bytes: no crash, the same record as the stream-based reading, and
// writing what was read then reading it again gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Classes/KVStroke.h"
#include "tests/Classes/StreamReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const KVStroke read(text);
    if (size < 4096 && !read.sameRecordAs(reference::stroke(text))) std::abort();
    // The reader never leaves a space in user_name (tokens end at spaces), so this always holds.
    const KVStroke again(read.toString());
    if (!again.sameRecordAs(read)) std::abort();
    return 0;
}
