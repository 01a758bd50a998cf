#include "platform/system/light_entry.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace moletrail::light {

void disableCoreDumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool writeToStandardOutput(const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void* loadModuleSymbol(const char* fileName, const char* symbol) {
    char directory[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", directory, sizeof directory - 1);
    if (length <= 0) return nullptr;
    directory[length] = '\0';
    if (char* slash = strrchr(directory, '/')) *slash = '\0';
    static const char* const kPlaces[] = {"/", "/../lib/moletrail/"};
    for (const char* place : kPlaces) {
        char path[PATH_MAX];
        if (std::snprintf(path, sizeof path, "%s%s%s", directory, place, fileName) >=
                static_cast<int>(sizeof path) ||
            ::access(path, R_OK) != 0) {
            continue;
        }
        void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            return nullptr;
        }
        void* address = ::dlsym(module, symbol);
        if (!address) std::fprintf(stderr, "%s has no %s\n", path, symbol);
        return address;
    }
    std::fprintf(stderr, "%s is missing beside the program\n", fileName);
    return nullptr;
}

}  // namespace moletrail::light
