// The pen reader on any bytes: no crash, the same pen as the stream-based reading, and the
// written pen reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Classes/PenProperties.h"
#include "tests/Classes/StreamReference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const PenProperties pen(text);
    if (size < 4096 && !(pen == reference::pen(text))) std::abort();
    if (!(PenProperties(pen.toString()) == pen)) std::abort();
    return 0;
}
