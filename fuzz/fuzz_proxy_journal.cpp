// The system proxy's journal reader on any text: what it accepts must be
// what the writer makes of it, read back the same.
#include <cstdlib>

#include "app/system_proxy_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail::app;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto journal = readJournal(text);
    if (journal && readJournal(journalText(*journal)) != journal) std::abort();
    return 0;
}
