/*
 * Finds the running program's directory through /proc/self/exe, tries the module beside it and
 * then in ../lib/moletrail, and opens the first readable one with dlopen to look up the symbol.
 */
#include "platform/system/light_entry.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

namespace moletrail::light {

void* loadModuleSymbol(const char* fileName, const char* symbol) {
    char directory[PATH_MAX];
    // readlink does not terminate its result, hence the one byte held back and the explicit
    // terminator.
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
            // A path that snprintf had to cut, or one that cannot be read, moves on to the next
            // place.
            continue;
        }
        void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            return nullptr;
        }
        void* address = ::dlsym(module, symbol);
        if (!address) std::fprintf(stderr, "%s has no %s\n", path, symbol);
        // The first readable candidate decides: a failed dlopen or a missing symbol ends the
        // search instead of trying the next place.
        return address;
    }
    std::fprintf(stderr, "%s is missing beside the program\n", fileName);
    return nullptr;
}

}  // namespace moletrail::light
