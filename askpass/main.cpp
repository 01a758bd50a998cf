// askpass-helper: ssh runs it with its question as the first argument and
// reads the answer from standard output.
//
// ssh runs it for every question, so its start-up is what the user waits
// for. This entry uses the C library only: it answers a yes/no question at
// once (the answer depends on nothing), and for anything else loads the
// body, moletrail-askpass.so, from beside the program (or from
// ../lib/moletrail in an installed tree).
#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kYesNoMarker[] = "(yes/no)";
constexpr char kYesAnswer[] = "YES";
constexpr char kBody[] = "moletrail-askpass.so";

// No core file, and no ptrace or /proc/PID/mem by other processes of the
// user: before anything can hold a secret.
void disableCoreDumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool writeAll(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n <= 0) return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Opens the body beside this program, or in ../lib/moletrail from it.
void* openBody() {
    char directory[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", directory, sizeof directory - 1);
    if (length <= 0) return nullptr;
    directory[length] = '\0';
    if (char* slash = strrchr(directory, '/')) *slash = '\0';
    static const char* const kPlaces[] = {"/", "/../lib/moletrail/"};
    for (const char* place : kPlaces) {
        char path[PATH_MAX];
        if (std::snprintf(path, sizeof path, "%s%s%s", directory, place, kBody) >=
            static_cast<int>(sizeof path)) {
            continue;
        }
        if (::access(path, R_OK) != 0) continue;
        if (void* body = ::dlopen(path, RTLD_NOW | RTLD_LOCAL)) return body;
        std::fprintf(stderr, "askpass-helper: %s\n", ::dlerror());
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    disableCoreDumps();
    if (argc > 1 && strstr(argv[1], kYesNoMarker) != nullptr) {
        return writeAll(kYesAnswer, sizeof kYesAnswer - 1) ? 0 : 1;
    }
    void* body = openBody();
    if (!body) {
        std::fprintf(stderr, "askpass-helper: %s is missing beside the program\n", kBody);
        return 1;
    }
    using Main = int (*)(int, char**);
    auto run = reinterpret_cast<Main>(::dlsym(body, "moletrail_askpass_main"));
    return run ? run(argc, argv) : 1;
}
