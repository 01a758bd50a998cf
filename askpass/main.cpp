// askpass-helper: ssh runs it with its question as the first argument and
// reads the answer from standard output.
//
// ssh runs it for every question, so its start-up is what the user waits
// for. This entry links the C library only: it answers a yes/no question at
// once (the answer depends on nothing), and for anything else loads the
// body, moletrail-askpass.so, which holds the rest.
#include <string.h>

#include "platform/system/light_entry.h"

namespace {

constexpr char kYesNoMarker[] = "(yes/no)";
constexpr char kYesAnswer[] = "YES";

}  // namespace

int main(int argc, char** argv) {
    using namespace moletrail::light;
    disableCoreDumps();
    if (argc > 1 && strstr(argv[1], kYesNoMarker) != nullptr) {
        return writeToStandardOutput(kYesAnswer, sizeof kYesAnswer - 1) ? 0 : 1;
    }
    using Main = int (*)(int, char**);
    const auto body =
        reinterpret_cast<Main>(loadModuleSymbol("moletrail-askpass.so", "moletrail_askpass_main"));
    return body ? body(argc, argv) : 1;
}
