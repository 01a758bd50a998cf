// How a module of ours and the program that loads it agree on its entry
// points: the module exports one function, moletrail_module(), that gives
// a struct of function pointers; the struct starts with a head naming it,
// its version and its size. A loader takes the module only when all three
// are what it was built with, so that a module of another build (a file
// left from an older package beside a newer program) is refused with a
// clear reason instead of being called with the wrong arguments.
//
// The struct, Abi, is declared in one header that the module and its
// loader both include. It has the static members kFile (the module's file
// name), kName and kVersion; kVersion goes up with every change to it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace moletrail {

struct ModuleHead {
    const char* name;
    std::uint32_t version;
    std::uint32_t size;  // sizeof the whole struct
};

// The module's side: `table`'s head, with the Abi's own values.
template <class Abi>
constexpr ModuleHead moduleHead() {
    return ModuleHead{Abi::kName, Abi::kVersion, sizeof(Abi)};
}

// The loader's side: loads Abi::kFile (found beside the program, or in
// ../lib/moletrail from it) and checks its head. The module stays loaded
// for the life of the process: GLib may still hold its callbacks after the
// program stopped using it. Null, with the reason in `problem`, when the
// module is missing, cannot be loaded, or has other entry points.
const ModuleHead* loadModuleHead(const char* fileName, const ModuleHead& wanted,
                                 std::string& problem);

template <class Abi>
const Abi* loadModule(std::string& problem) {
    static_assert(std::is_standard_layout_v<Abi>, "the head must start the struct");
    return reinterpret_cast<const Abi*>(loadModuleHead(Abi::kFile, moduleHead<Abi>(), problem));
}

}  // namespace moletrail

// In the module's source: exports `table` (a static Abi) as its entry points.
#define MOLETRAIL_MODULE_EXPORT(table)                                             \
    extern "C" __attribute__((visibility("default"))) const moletrail::ModuleHead* \
    moletrail_module() {                                                           \
        return &(table).head;                                                      \
    }
