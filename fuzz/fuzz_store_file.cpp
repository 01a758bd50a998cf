// The preference-file and keychain-file readers on any bytes, through a real
// file as the programs meet it. What the store writes back from a file it
// accepted must read again and write the same bytes: a writer that produced
// a file its own reader refuses would lose the user's data.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/keychain/file_keychain.h"
#include "platform/model/plist_value.h"
#include "platform/model/preference_store.h"

namespace {

const std::string& scratchFile() {
    static const std::string path =
        "/dev/shm/moletrail-fuzz-store-" + std::to_string(::getpid()) + ".plist";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace moletrail;
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const PreferenceStore store(scratchFile());
    if (const auto all = store.load()) {
        // Written, read back, written again: the reader takes every file the
        // writer makes, and a second round changes nothing. (The first round
        // may normalise: libplist writes a date outside its calendar range
        // as an empty <date/>.)
        std::optional<Value> value = Value(*all);
        std::string previous;
        for (int round = 0; round < 3; ++round) {
            PlistPtr written = plistFromValue(*value);
            if (!written) break;  // text that is not UTF-8: refused, never written
            const std::string xml = xmlPlist(written.get());
            if (round == 2 && xml != previous) std::abort();
            PlistPtr reread = parsePlist(bytesOf(xml));
            value = reread ? valueFromPlist(reread.get()) : std::nullopt;
            if (!value) std::abort();  // the reader refuses what the writer wrote
            previous = xml;
        }
    }
    FileKeychain keychain(scratchFile());
    keychain.find(ItemQuery{});
    return 0;
}
