// The ssh client configuration reader on any text, and what it says of each
// host it finds: nothing may crash, and a port it gives is a port.
#include <cstdlib>

#include "profiles/ssh_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SshConfigFile config = SshConfigFile::parse(text, "/home/fuzz");
    for (const auto& alias : config.aliases()) {
        const SshConfigHost host = config.hostFor(alias);
        if (host.port && (*host.port < 1 || *host.port > 65535)) std::abort();
    }
    config.hostFor("fuzz.example");
    return 0;
}
