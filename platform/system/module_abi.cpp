/*
 * Loads a shared module found by findModule, calls its exported moletrail_module function and
 * accepts the head it returns only when its name, version and size all match the loader's own.
 * Each failure returns null with a sentence in `problem`, and the handle is never closed, so the
 * module stays loaded.
 */
#include "platform/system/module_abi.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/system/module_path.h"

namespace moletrail {

const ModuleHead* loadModuleHead(const char* fileName, const ModuleHead& wanted,
                                 std::string& problem) {
    const std::string module = std::string("the module ") + fileName;
    const auto path = findModule(fileName);
    if (!path) {
        problem = module + " is missing";
        return nullptr;
    }
    // RTLD_NOW resolves every symbol at load time, so a module lacking one fails here with
    // dlerror's reason instead of at a later call.
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        problem = module + " cannot be loaded: " + ::dlerror();
        return nullptr;
    }
    using Entry = const ModuleHead* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "moletrail_module"));
    const ModuleHead* head = entry ? entry() : nullptr;
    // The name is checked before version and size, so a module exporting another table gets the
    // "no entry points" reason rather than a version mismatch.
    if (!head || !head->name || std::strcmp(head->name, wanted.name) != 0) {
        problem = module + " does not fit this program: it has no " + wanted.name + " entry points";
        return nullptr;
    }
    if (head->version != wanted.version || head->size != wanted.size) {
        problem = module + " does not fit this program: its entry points are version " +
                  std::to_string(head->version) + " (" + std::to_string(head->size) +
                  " bytes), this program's are version " + std::to_string(wanted.version) + " (" +
                  std::to_string(wanted.size) + " bytes)";
        return nullptr;
    }
    return head;
}

}  // namespace moletrail
