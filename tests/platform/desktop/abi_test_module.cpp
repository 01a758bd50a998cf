/*
 * Defines a TestModule whose answer returns 42, exported by MOLETRAIL_MODULE_EXPORT unless
 * MOLETRAIL_TEST_WITHOUT_ENTRY exposes another symbol instead.
 */
#include "abi_test_module.h"

namespace {

int answer() {
    return 42;
}

const moletrail::TestModule kTable{moletrail::moduleHead<moletrail::TestModule>(), answer};

}  // namespace

#ifndef MOLETRAIL_TEST_WITHOUT_ENTRY
MOLETRAIL_MODULE_EXPORT(kTable)
#else
extern "C" __attribute__((visibility("default"))) int moletrail_other_entry() {
    return kTable.answer();
}
#endif
