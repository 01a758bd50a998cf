// formDecode and unescapeFormComponent on any text; whatever decodes must
// survive a second round through formEncode unchanged.
#include <cstdlib>

#include "handover/text_encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto component = unescapeFormComponent(text)) {
        if (unescapeFormComponent(escapeFormComponent(*component)) != component) std::abort();
    }
    const auto decoded = formDecode(text);
    if (!decoded || formDecode(formEncode(*decoded)) != decoded) std::abort();
    return 0;
}
