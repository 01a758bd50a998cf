// openEnvelope on any bytes: a clean failure or, only for a genuine tag, a
// plaintext.
#include <cstdlib>

#include "handover/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    const OpenedEnvelope opened = openEnvelope(std::span(data, size), "fuzzing password");
    if (!opened && opened.plaintext) std::abort();
    return 0;
}
