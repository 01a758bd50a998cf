#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/model/keyed_archive.h"
#include "platform/model/uuid.h"
#include "profiles/qm_proxy.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class PreferencesTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("preferences-" + newUUIDString());
        store_ = std::make_unique<PreferenceStore>((dir_ / "moletrail" / "prefs.plist").string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    void storeProxies(const std::vector<std::unique_ptr<QMProxy>>& proxies) {
        std::vector<const Record*> records;
        for (const auto& p : proxies) records.push_back(p.get());
        ASSERT_EQ(store_->setObject("proxies", Value(*archiveRecordList(records))),
                  PreferenceStatus::kOk);
    }
    std::string contents() const {
        std::ifstream in(store_->path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::unique_ptr<PreferenceStore> store_;
};

TEST_F(PreferencesTest, KindsOfReading) {
    store_->setObject("text", Value("42abc"));
    store_->setObject("number", Value(7));
    store_->setObject("flag", Value(true));
    store_->setObject("list", Value(Array{1, 2}));
    EXPECT_EQ(store_->stringForKey("text"), "42abc");
    EXPECT_EQ(store_->stringForKey("number"), "7");
    EXPECT_FALSE(store_->stringForKey("list"));
    EXPECT_FALSE(store_->stringForKey("missing"));
    EXPECT_EQ(store_->integerForKey("text"), 42);
    EXPECT_EQ(store_->integerForKey("flag"), 1);
    EXPECT_EQ(store_->integerForKey("list"), 0);
    EXPECT_TRUE(store_->boolForKey("number"));
    EXPECT_FALSE(store_->boolForKey("missing"));
    EXPECT_EQ(store_->arrayForKey("list"), (Array{1, 2}));
    EXPECT_FALSE(store_->arrayForKey("text"));
    EXPECT_EQ(store_->removeObject("text"), PreferenceStatus::kOk);
    EXPECT_FALSE(store_->objectForKey("text"));
    // Written as XML, in a file only the owner can read.
    EXPECT_NE(contents().find("<plist"), std::string::npos);
    EXPECT_EQ(fs::status(store_->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PreferencesTest, LocalPortAndSharing) {
    struct Case {
        std::optional<Value> stored;
        std::int64_t port;
    };
    const Case cases[] = {{Value(1023), 7070},  {Value(1024), 1024}, {Value(65535), 65535},
                          {Value(65536), 7070}, {Value(-1), 7070},   {std::nullopt, 7070},
                          {Value("8080"), 8080}};
    for (const auto& c : cases) {
        if (c.stored) {
            store_->setObject("local_port", *c.stored);
        } else {
            store_->removeObject("local_port");
        }
        EXPECT_EQ(QMProxy::getLocalPort(*store_), c.port);
        EXPECT_EQ(QMProxy::getSSHLocalPort(*store_), c.port + 1);
    }
    EXPECT_FALSE(QMProxy::isShareSOCKS(*store_));
    store_->setObject("share_socks", Value(true));
    EXPECT_TRUE(QMProxy::isShareSOCKS(*store_));
}

TEST_F(PreferencesTest, ProfileInUse) {
    EXPECT_FALSE(QMProxy::getProxyServers(*store_));
    EXPECT_EQ(QMProxy::getActivatedServerIndex(*store_), 0);
    EXPECT_FALSE(QMProxy::getActivatedServer(*store_));

    std::vector<std::unique_ptr<QMProxy>> proxies;
    for (const char* host : {"a", "b", "c"}) {
        proxies.push_back(std::make_unique<QMProxy>());
        proxies.back()->setSsh_host(host);
    }
    storeProxies(proxies);
    QMProxy::setActivatedServer(2, *store_);
    EXPECT_EQ(QMProxy::getActivatedServerIndex(*store_), 2);
    EXPECT_TRUE(*QMProxy::getActivatedServer(*store_) == *proxies[2]);
    for (std::int32_t outside : {-1, -5, 3}) {
        QMProxy::setActivatedServer(outside, *store_);
        EXPECT_EQ(store_->integerForKey("activated_server"), outside);
        EXPECT_EQ(QMProxy::getActivatedServerIndex(*store_), 0);
        EXPECT_EQ(QMProxy::getActivatedServer(*store_)->ssh_host(), Value("a"));
    }
    storeProxies({});
    EXPECT_EQ(QMProxy::getProxyServers(*store_)->size(), 0u);
    EXPECT_FALSE(QMProxy::getActivatedServer(*store_));
}

TEST_F(PreferencesTest, ArchiveInThePlatformsShapeReads) {
    std::ifstream in(std::string(MOLETRAIL_TEST_FIXTURES) + "/platform-archive-proxies.plist",
                     std::ios::binary);
    const Bytes fixture(std::istreambuf_iterator<char>(in), {});
    store_->setObject("proxies", Value(fixture));
    const auto proxies = QMProxy::getProxyServers(*store_);
    ASSERT_TRUE(proxies);
    ASSERT_EQ(proxies->size(), 2u);
    EXPECT_EQ((*proxies)[0]->ssh_host(), Value("gateway.example.net"));
}

TEST_F(PreferencesTest, LegacyLayoutOne) {
    store_->setObject("remote_host", Value(12345));  // a number still migrates
    store_->setObject("login_name", Value(77));
    store_->setObject("remote_port", Value("2222"));
    store_->setObject("proxy_command_password", Value("pw"));
    store_->setObject("share_socks", Value(true));
    std::vector<std::unique_ptr<QMProxy>> list;
    QMProxy::upgrade1(list, *store_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->ssh_host(), Value(12345));
    EXPECT_EQ(list[0]->ssh_user(), Value("77"));  // read as string
    EXPECT_EQ(list[0]->ssh_port(), Value("2222"));
    EXPECT_EQ(list[0]->proxy_command_password(), Value("pw"));
    EXPECT_FALSE(list[0]->auth_method());
    EXPECT_TRUE(list[0]->proxy_id());
    for (const char* key : {"remote_host", "remote_port", "login_name", "proxy_command_password"}) {
        EXPECT_FALSE(store_->objectForKey(key)) << key;
    }
    EXPECT_TRUE(store_->boolForKey("share_socks"));
    QMProxy::upgrade1(list, *store_);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(PreferencesTest, LegacyLayoutTwo) {
    store_->setObject("servers",
                      Value(Array{Dictionary{{"remote_host", "one"},
                                             {"share_socks", true},
                                             {"privatekey_path", "/k"},
                                             {"other", "ignored"}},
                                  Dictionary{{"remote_host", "two"}, {"auth_method", 1}}}));
    std::vector<std::unique_ptr<QMProxy>> list;
    QMProxy::upgrade2(list, *store_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->ssh_host(), Value("one"));
    EXPECT_EQ(list[0]->lan_share(), Value(true));
    EXPECT_EQ(list[0]->privatekey_path(), Value("/k"));
    EXPECT_EQ(list[1]->auth_method(), Value(1));
    EXPECT_NE(list[0]->proxy_id(), list[1]->proxy_id());
    EXPECT_FALSE(store_->objectForKey("servers"));

    store_->setObject("servers", Value("not a list"));
    QMProxy::upgrade2(list, *store_);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(store_->objectForKey("servers"), Value("not a list"));
}

TEST_F(PreferencesTest, DamagedFileIsReportedAndNeverOverwritten) {
    fs::create_directories(fs::path(store_->path()).parent_path());
    const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>proxies";
    std::ofstream(store_->path(), std::ios::binary) << damaged;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QMProxy::getProxyServers(*store_));
    EXPECT_EQ(store_->setObject("local_port", Value(9000)), PreferenceStatus::kDamaged);
    QMProxy::setActivatedServer(1, *store_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("damaged"), std::string::npos) << log;
    EXPECT_EQ(contents(), damaged);
}

TEST_F(PreferencesTest, ConcurrentWritersKeepEveryKey) {
    // Each child process writes its own keys; none may be lost.
    constexpr int kChildren = 4;
    constexpr int kEach = 10;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            PreferenceStore store(store_->path());
            for (int i = 0; i < kEach; ++i) {
                store.setObject("k" + std::to_string(c) + "-" + std::to_string(i), Value(i));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const auto all = store_->load();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kChildren * kEach));
}

}  // namespace
}  // namespace moletrail
