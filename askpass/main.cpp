// askpass-helper: ssh runs it with its question as the first argument and
// reads the answer from standard output.
//
// ssh runs it for every question, so its start-up is what the user waits
// for. This entry links the C library only: it answers a yes/no question at
// once (the answer depends on nothing), and for anything else loads the
// body, moletrail-askpass.so, which holds the rest.
#include <unistd.h>

#include "askpass/yes_no.h"
#include "platform/system/fd_io.h"
#include "platform/system/light_entry.h"
#include "platform/system/process_hardening.h"

int main(int argc, char** argv) {
    using namespace moletrail;
    disableCoreDumps();
    if (argc > 1 && isYesNoPrompt(argv[1])) {
        return writeToStandardOutput(kYesAnswer) ? 0 : 1;
    }
    using Main = int (*)(int, char**);
    const auto body = reinterpret_cast<Main>(
        light::loadModuleSymbol("moletrail-askpass.so", "moletrail_askpass_main"));
    return body ? body(argc, argv) : 1;
}
