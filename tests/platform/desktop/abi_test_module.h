// The entry points of the test modules that module_abi_test.cpp loads: one
// of this version (abi_test_module.cpp), and one built without the entry
// function, as a module of another program would be.
#pragma once

#include "platform/system/module_abi.h"

namespace moletrail {

struct TestModule {
    static constexpr const char* kFile = "moletrail-abi-test.so";
    static constexpr const char* kName = "abi-test";
    static constexpr std::uint32_t kVersion = 2;

    ModuleHead head;
    int (*answer)();
};

}  // namespace moletrail
