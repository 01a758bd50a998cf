#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/model/uuid.h"
#include "platform/system/resources.h"
#include "profiles/qm_proxy.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class SshOptionsTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("ssh-options-" + newUUIDString());
        fs::create_directories(home_);
        oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", oldHome_.c_str(), 1);
        fs::remove_all(home_);
    }
    std::string relay() const { return resourcePath("connect").value_or("connect"); }

    fs::path home_;
    std::string oldHome_;
};

TEST_F(SshOptionsTest, CommonPasswordAndKeyLists) {
    QMProxy proxy;
    const std::vector<std::string> common = {"-oUserKnownHostsFile=\"/dev/null\"",
                                             "-oGlobalKnownHostsFile=\"/dev/null\"",
                                             "-oIdentitiesOnly=yes",
                                             "-oPubkeyAuthentication=yes",
                                             "-T",
                                             "-a",
                                             "-oConnectTimeout=8",
                                             "-oConnectionAttempts=1",
                                             "-oServerAliveInterval=8",
                                             "-oServerAliveCountMax=1",
                                             "-oStrictHostKeyChecking=no",
                                             "-oExitOnForwardFailure=yes",
                                             "-oNumberOfPasswordPrompts=3",
                                             "-oLogLevel=DEBUG"};
    EXPECT_EQ(proxy._getCommonConnectArgs(), common);

    auto password = proxy.getPasswordMethodConnectArgs();
    ASSERT_EQ(password.size(), 17u);
    EXPECT_TRUE(std::equal(common.begin(), common.end(), password.begin()));
    EXPECT_EQ(password[14], "-oIdentityFile=\"" + (home_ / ".moletrail_identity").string() + "\"");
    EXPECT_EQ(password[15], "-oPreferredAuthentications=keyboard-interactive,password");
    EXPECT_EQ(password[16], "-oPubkeyAuthentication=no");
    password.push_back("changed");
    EXPECT_EQ(proxy.getPasswordMethodConnectArgs().size(), 17u);

    proxy.setPrivatekey_path("/home/u/.ssh/id_ed25519");
    EXPECT_EQ(proxy.importedPrivateKeyName(), "20cd64a99f5547e5fe0f3cba5d724c59");
    const fs::path copy = home_ / ".ssh" / "20cd64a99f5547e5fe0f3cba5d724c59";
    EXPECT_FALSE(proxy.getPublicKeyMethodConnectArgs());
    EXPECT_TRUE(fs::is_directory(home_ / ".ssh"));
    EXPECT_EQ(proxy.importedPrivateKeyPath(), copy.string());
    std::ofstream(copy) << "key";
    const auto key = proxy.getPublicKeyMethodConnectArgs();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 17u);
    EXPECT_TRUE(std::equal(common.begin(), common.end(), key->begin()));
    EXPECT_EQ((*key)[14], "-oIdentityFile=\"" + copy.string() + "\"");
    EXPECT_EQ((*key)[15], "-oPreferredAuthentications=publickey");
    EXPECT_EQ((*key)[16], "-oPubkeyAuthentication=yes");
}

TEST_F(SshOptionsTest, ProxyCommand) {
    struct Case {
        const char* name;
        Dictionary fields;
        std::optional<std::string> expected;  // after the relay path
    };
    const Case cases[] = {
        {"off", Dictionary{{"proxy_command", 0}, {"proxy_command_host", "p"}}, std::nullopt},
        {"no host", Dictionary{{"proxy_command", 1}}, std::nullopt},
        {"SOCKS 4 on 443",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 1},
                    {"proxy_command_port", 443}},
         " -d -w 8 -4 -S p:443 %h %p"},
        {"type absent",
         Dictionary{{"proxy_command", 1}, {"proxy_command_host", "p"}, {"proxy_command_port", 1}},
         " -d -w 8 -5 -S p:1 %h %p"},
        {"HTTP, port 65535",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 2},
                    {"proxy_command_port", 65535}},
         " -d -w 8 -H p:65535 %h %p"},
        {"type 7, port 0",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 7},
                    {"proxy_command_port", 0}},
         " -d -w 8 -S p:1080 %h %p"},
        {"port 70000",
         Dictionary{
             {"proxy_command", 1}, {"proxy_command_host", ""}, {"proxy_command_port", 70000}},
         " -d -w 8 -5 -S :1080 %h %p"},
        {"texts after the hand-over",
         Dictionary{{"proxy_command", "1"},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", "2"},
                    {"proxy_command_port", "8080"}},
         " -d -w 8 -H p:8080 %h %p"},
        {"null texts", Dictionary{{"proxy_command", "<null>"}, {"proxy_command_host", "p"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto proxy = QMProxy::initWithDictionary(c.fields);
        const auto command = proxy->getProxyCommandStr();
        if (!c.expected) {
            EXPECT_FALSE(command) << c.name;
        } else {
            EXPECT_EQ(command, "-oProxyCommand=\"" + relay() + "\"" + *c.expected) << c.name;
        }
    }
}

TEST_F(SshOptionsTest, ProxyCommandEnvironment) {
    using Env = std::map<std::string, std::string>;
    const auto env = [](Dictionary d) {
        return QMProxy::initWithDictionary(d)->getProxyCommandEnv();
    };
    EXPECT_EQ(
        env(Dictionary{{"proxy_command", 1},
                       {"proxy_command_auth", 1},
                       {"proxy_command_username", "u"},
                       {"proxy_command_password", "p w"}}),
        (Env{
            {"HTTP_PROXY_FORCE_AUTH", "YES"}, {"CONNECT_USER", "u"}, {"CONNECT_PASSWORD", "p w"}}));
    EXPECT_EQ(env(Dictionary{
                  {"proxy_command", 1}, {"proxy_command_auth", 1}, {"proxy_command_username", ""}}),
              (Env{{"HTTP_PROXY_FORCE_AUTH", "YES"}, {"CONNECT_USER", ""}}));
    EXPECT_EQ(env(Dictionary{{"proxy_command", 1}, {"proxy_command_auth", 1}}), Env{});
    EXPECT_EQ(
        env(Dictionary{
            {"proxy_command", 0}, {"proxy_command_auth", 1}, {"proxy_command_username", "u"}}),
        Env{});
}

}  // namespace
}  // namespace moletrail
