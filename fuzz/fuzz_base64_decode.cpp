// base64Decode on any text; what decodes must encode and decode to the same
// bytes.
#include <cstdlib>

#include "handover/text_encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = base64Decode(text);
    if (decoded && base64Decode(base64Encode(*decoded)) != decoded) std::abort();
    return 0;
}
