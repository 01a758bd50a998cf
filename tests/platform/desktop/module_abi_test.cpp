// Loading a module and checking its entry points: a module of another
// version, of another kind or of another program is refused with a reason
// that names the mismatch, before any of its entries is called.
#include "platform/system/module_abi.h"

#include <gtest/gtest.h>

#include "abi_test_module.h"
#include "platform/desktop/desktop_module.h"

namespace moletrail {
namespace {

// The test module as a program built with other entry points sees it: of
// the same layout but another version, and with an entry added.
struct OtherVersion {
    static constexpr const char* kFile = TestModule::kFile;
    static constexpr const char* kName = TestModule::kName;
    static constexpr std::uint32_t kVersion = 3;
    ModuleHead head;
    int (*answer)();
};
static_assert(sizeof(OtherVersion) == sizeof(TestModule));

struct Grown {
    static constexpr const char* kFile = TestModule::kFile;
    static constexpr const char* kName = TestModule::kName;
    static constexpr std::uint32_t kVersion = TestModule::kVersion;
    ModuleHead head;
    int (*answer)();
    int (*question)();
};

TEST(ModuleAbiTest, AModuleOfTheVersionWantedIsLoadedAndCalled) {
    std::string problem;
    const TestModule* module = loadModule<TestModule>(problem);
    ASSERT_NE(module, nullptr) << problem;
    EXPECT_EQ(module->answer(), 42);
    EXPECT_EQ(problem, "");
}

TEST(ModuleAbiTest, AnotherVersionOrSizeIsRefusedWithBothNamed) {
    std::string problem;
    EXPECT_EQ(loadModule<OtherVersion>(problem), nullptr);
    const std::string size = std::to_string(sizeof(TestModule));
    EXPECT_EQ(problem,
              "the module moletrail-abi-test.so does not fit this program: its entry points are "
              "version 2 (" +
                  size + " bytes), this program's are version 3 (" + size + " bytes)");
    // An entry added without the version raised is caught by the size.
    EXPECT_EQ(loadModule<Grown>(problem), nullptr);
    EXPECT_EQ(problem,
              "the module moletrail-abi-test.so does not fit this program: its entry points are "
              "version 2 (" +
                  size + " bytes), this program's are version 2 (" + std::to_string(sizeof(Grown)) +
                  " bytes)");
}

struct OtherKind {
    static constexpr const char* kFile = TestModule::kFile;
    static constexpr const char* kName = "desktop";
    static constexpr std::uint32_t kVersion = TestModule::kVersion;
    ModuleHead head;
    int (*answer)();
};

struct WithoutEntry {
    static constexpr const char* kFile = "moletrail-abi-test-without-entry.so";
    static constexpr const char* kName = TestModule::kName;
    static constexpr std::uint32_t kVersion = TestModule::kVersion;
    ModuleHead head;
};

struct Missing {
    static constexpr const char* kFile = "moletrail-no-such-module.so";
    static constexpr const char* kName = TestModule::kName;
    static constexpr std::uint32_t kVersion = 1;
    ModuleHead head;
};

TEST(ModuleAbiTest, AModuleOfAnotherKindOrProgramOrNoneIsRefused) {
    std::string problem;
    EXPECT_EQ(loadModule<OtherKind>(problem), nullptr);
    EXPECT_EQ(problem,
              "the module moletrail-abi-test.so does not fit this program: it has no desktop "
              "entry points");
    EXPECT_EQ(loadModule<WithoutEntry>(problem), nullptr);
    EXPECT_EQ(problem,
              "the module moletrail-abi-test-without-entry.so does not fit this program: it has "
              "no abi-test entry points");
    EXPECT_EQ(loadModule<Missing>(problem), nullptr);
    EXPECT_EQ(problem, "the module moletrail-no-such-module.so is missing");
}

// The desktop module built beside this program: its table is put together
// from three files at load time, and a part left out would be a null entry.
TEST(ModuleAbiTest, TheDesktopModuleFitsAndHasEveryEntry) {
    std::string problem;
    const DesktopModule* module = loadModule<DesktopModule>(problem);
    ASSERT_NE(module, nullptr) << problem;
    const auto& [head, notices, tray, proxy] = *module;
    EXPECT_STREQ(head.name, "desktop");
    for (const void* entry :
         {reinterpret_cast<const void*>(notices.start),
          reinterpret_cast<const void*>(notices.notify),
          reinterpret_cast<const void*>(notices.stop), reinterpret_cast<const void*>(tray.start),
          reinterpret_cast<const void*>(tray.show), reinterpret_cast<const void*>(tray.stop),
          reinterpret_cast<const void*>(proxy.open), reinterpret_cast<const void*>(proxy.read),
          reinterpret_cast<const void*>(proxy.write), reinterpret_cast<const void*>(proxy.finish),
          reinterpret_cast<const void*>(proxy.ignoredHosts),
          reinterpret_cast<const void*>(proxy.close)}) {
        EXPECT_NE(entry, nullptr);
    }
}

}  // namespace
}  // namespace moletrail
