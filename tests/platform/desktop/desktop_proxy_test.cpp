// The desktop's proxy settings through the desktop module, on KDE's file
// (edited in place: no kwriteconfig on PATH) with no session bus and no
// GSettings schema: what is written is read back, an entry given no value
// goes, and the module's texts reach the caller whole.
#include "platform/desktop/desktop_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class DesktopProxyTest : public ::testing::Test {
  protected:
    // GLib reads the environment once per process: one folder for all.
    static void SetUpTestSuite() {
        home_ = fs::temp_directory_path() / ("desktop-proxy-test-" + std::to_string(::getpid()));
        fs::create_directories(home_ / "config");
        fs::create_directories(home_ / "data");
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (home_ / "data").c_str(), 1);  // no GSettings schema
        ::unsetenv("GSETTINGS_SCHEMA_DIR");
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("PATH", (home_ / "no-programs").c_str(), 1);  // no kwriteconfig
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(),
                 1);
    }
    static void TearDownTestSuite() { fs::remove_all(home_); }
    void SetUp() override {
        fs::remove(file());
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }

    static fs::path file() { return home_ / "config" / "kioslaverc"; }
    static std::string text() {
        std::ifstream in(file());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Writes and returns what the module said; `done` comes exactly once.
    static std::optional<std::string> write(DesktopProxy& proxy,
                                            const std::vector<ProxySetting>& settings) {
        int calls = 0;
        std::optional<std::string> said;
        proxy.write(settings, [&](std::optional<std::string> problem) {
            ++calls;
            said = std::move(problem);
        });
        proxy.finish(std::chrono::milliseconds(2000));
        EXPECT_EQ(calls, 1);
        return said;
    }

    static inline fs::path home_;
};

TEST_F(DesktopProxyTest, WithNeitherDesktopThereIsNothingToOpen) {
    std::string problem;
    EXPECT_EQ(DesktopProxy::open(problem), nullptr);
    EXPECT_EQ(problem,
              "neither GNOME's proxy settings (the schema org.gnome.system.proxy) nor KDE's "
              "(kioslaverc) are there");
}

TEST_F(DesktopProxyTest, KdeSettingsAreWrittenReadAndPutBack) {
    std::ofstream(file()) << "# kept\n[Proxy Settings]\nNoProxyFor=localhost, .corp ,\n"
                             "ProxyType=0\n";
    std::string problem;
    const auto proxy = DesktopProxy::open(problem);
    ASSERT_NE(proxy, nullptr) << problem;
    EXPECT_TRUE(proxy->stores().kde);
    EXPECT_FALSE(proxy->stores().gnome);
    EXPECT_EQ(proxy->read("kde:Proxy Settings:ProxyType"), "0");
    EXPECT_EQ(proxy->read("kde:Proxy Settings:socksProxy"), std::nullopt);
    EXPECT_EQ(proxy->ignoredHosts(), (std::vector<std::string>{"localhost", ".corp"}));

    const auto ours =
        DesktopProxy::ours(proxy->stores(), DesktopProxyKind::kSocks, 1080, std::string());
    EXPECT_EQ(write(*proxy, ours), std::nullopt);
    EXPECT_EQ(proxy->read("kde:Proxy Settings:socksProxy"), "socks://127.0.0.1 1080");
    EXPECT_EQ(proxy->read("kde:Proxy Settings:ProxyType"), "1");
    EXPECT_EQ(proxy->read("kde:Proxy Settings:httpProxy"), "");

    EXPECT_EQ(write(*proxy, {{"kde:Proxy Settings:ProxyType", "0"},
                             {"kde:Proxy Settings:socksProxy", std::nullopt},
                             {"kde:Proxy Settings:httpProxy", std::nullopt},
                             {"kde:Proxy Settings:httpsProxy", std::nullopt},
                             {"kde:Proxy Settings:ftpProxy", std::nullopt}}),
              std::nullopt);
    EXPECT_EQ(text(), "# kept\n[Proxy Settings]\nNoProxyFor=localhost, .corp ,\nProxyType=0\n");

    // A key of a desktop that is not there is refused, the rest written.
    EXPECT_EQ(write(*proxy, {{"gnome:org.gnome.system.proxy:mode", "'manual'"},
                             {"kde:Proxy Settings:ProxyType", "2"}}),
              "GNOME has no proxy setting org.gnome.system.proxy mode");
    EXPECT_EQ(proxy->read("kde:Proxy Settings:ProxyType"), "2");
    EXPECT_EQ(proxy->read("gnome:org.gnome.system.proxy:mode"), std::nullopt);
}

TEST_F(DesktopProxyTest, AKdeSessionWithoutTheFileGetsOne) {
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:KDE", 1);
    std::string problem;
    const auto proxy = DesktopProxy::open(problem);
    ASSERT_NE(proxy, nullptr) << problem;
    EXPECT_TRUE(proxy->stores().kde);
    EXPECT_TRUE(proxy->ignoredHosts().empty());
    EXPECT_EQ(write(*proxy, {{"kde:Proxy Settings:ProxyType", "1"}}), std::nullopt);
    EXPECT_EQ(text(), "[Proxy Settings]\nProxyType=1\n");
}

}  // namespace
}  // namespace moletrail
