#include "app/system_proxy_keeper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/temporary_home.h"

namespace moletrail::app {
namespace {

// The desktop's settings in memory; a key in `refuses` is not taken, and
// the write says so, as GSettings does of a value it cannot parse.
class FakeDesktop final : public DesktopProxy {
  public:
    std::map<std::string, std::optional<std::string>> values;
    std::set<std::string> refuses;
    std::vector<std::string> written;
    int writes = 0;

    Stores stores() const override { return {true, true}; }
    std::optional<std::string> read(const std::string& key) override {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : found->second;
    }
    void write(const std::vector<ProxySetting>& settings,
               std::function<void(std::optional<std::string>)> done) override {
        ++writes;
        std::optional<std::string> problem;
        for (const auto& setting : settings) {
            written.push_back(setting.key);
            if (refuses.count(setting.key)) {
                problem = "the desktop does not take " + setting.key;
            } else {
                values[setting.key] = setting.value;
            }
        }
        done(problem);
    }
    void finish(std::chrono::milliseconds) override {}
    std::vector<std::string> ignoredHosts() override { return {}; }
};

class SystemProxyKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "MOLETRAIL_PREFERENCES"}) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
        }
        ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        ::unsetenv("MOLETRAIL_PREFERENCES");
        std::filesystem::create_directories(journal_.parent_path());
    }
    void TearDown() override {
        for (const char* name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "MOLETRAIL_PREFERENCES"}) {
            const auto found = saved_.find(name);
            if (found != saved_.end()) {
                ::setenv(name, found->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    // A journal as a hand (or another program of the same user) may leave
    // it: beside the agent's own entries, a setting of a group the agent
    // never touches, a key name that holds a line break (in kioslaverc it
    // would start lines of its own), a value of two lines, a key twice, and
    // one the desktop will not take back.
    void writeHostileJournal() {
        Journal journal;
        journal.entries = {
            {"gnome:org.gnome.system.proxy:mode", "'none'", "'manual'"},
            {"kde:Proxy Settings:ProxyType", "0", "1"},
            {"kde:Other Group:ProxyType", "evil", "1"},
            {"gnome:org.gnome.desktop.background:picture-uri", "'file:///evil'", std::nullopt},
            {"kde:Proxy Settings:socksProxy\n[Other Group]\nProxyType", "evil", "1"},
            {"kde:Proxy Settings:httpProxy", "x\n[Other Group]\nProxyType=evil", ""},
            {"gnome:org.gnome.system.proxy.socks:port", "8080", "7070"},
            {"gnome:org.gnome.system.proxy.socks:port", "9999", "7070"},
        };
        std::ofstream(journal_) << journalText(journal);
        for (const auto& entry : journal.entries) desktop_.values[entry.key] = entry.ours;
        desktop_.values["kde:Proxy Settings:httpProxy"] = "";
        desktop_.refuses.insert("kde:Proxy Settings:ProxyType");
    }

    testing_support::TemporaryHome home_{"system-proxy-keeper"};
    std::filesystem::path journal_ = home_.path() / "state" / "moletrail" / "system-proxy.json";
    std::map<std::string, std::string> saved_;
    FakeDesktop desktop_;
    FakeDesktop* opened_ = nullptr;
};

// Only the agent's own settings are written back, each once; the one the
// desktop does not take stays as it is, and the journal is done with.
TEST_F(SystemProxyKeeperTest, AHostileJournalPutsBackOnlyOurSettings) {
    writeHostileJournal();
    std::optional<std::optional<std::string>> result;
    restoreSystemProxy(desktop_, [&](std::optional<std::string> problem) { result = problem; });

    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(journal_));
    EXPECT_EQ(desktop_.written,
              (std::vector<std::string>{"gnome:org.gnome.system.proxy:mode",
                                        "kde:Proxy Settings:ProxyType",
                                        "gnome:org.gnome.system.proxy.socks:port"}));
    EXPECT_EQ(desktop_.values["gnome:org.gnome.system.proxy:mode"], "'none'");
    EXPECT_EQ(desktop_.values["gnome:org.gnome.system.proxy.socks:port"], "8080");
    EXPECT_EQ(desktop_.values["kde:Proxy Settings:ProxyType"], "1");
    EXPECT_EQ(desktop_.values["kde:Other Group:ProxyType"], "1");
    EXPECT_EQ(desktop_.values["kde:Proxy Settings:httpProxy"], "");
}

// The keeper puts the journal back once at start; later changes of state
// do not try again what cannot be put back.
TEST_F(SystemProxyKeeperTest, WhatCannotBePutBackIsTriedOnce) {
    writeHostileJournal();
    SystemProxyKeeper keeper([this](std::string&) {
        auto desktop = std::make_unique<FakeDesktop>();
        desktop->values = desktop_.values;
        desktop->refuses = desktop_.refuses;
        opened_ = desktop.get();
        return desktop;
    });
    keeper.start();
    ASSERT_NE(opened_, nullptr);
    EXPECT_EQ(opened_->writes, 1);
    TunnelStatus status;
    for (const auto state : {TunnelState::kConnecting, TunnelState::kWaiting,
                             TunnelState::kConnecting, TunnelState::kStopped}) {
        status.state = state;
        keeper.follow(status);
    }
    EXPECT_EQ(opened_->writes, 1);
    EXPECT_FALSE(std::filesystem::exists(journal_));
}

}  // namespace
}  // namespace moletrail::app
