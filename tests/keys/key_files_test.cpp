#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "handover/text_encodings.h"
#include "keys/key_encryption.h"
#include "keys/qm_ssh_private_key.h"
#include "platform/model/keyed_archive.h"
#include "platform/model/uuid.h"
#include "platform/system/files.h"
#include "profiles/qm_proxy.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

// A home directory of its own for each test, with key files made by the
// real key tool.
class KeyFilesTest : public testing::Test {
  protected:
    void SetUp() override { fs::create_directories(home_ / "source"); }

    // ssh-keygen -t TYPE [-m PEM] -N PASSPHRASE; returns the private key's path.
    std::string makeKey(const std::string& name, const std::string& type,
                        const std::string& passphrase, bool pem = false) {
        const std::string path = (home_ / "source" / name).string();
        const std::string command = "ssh-keygen -q -t " + type + (pem ? " -m PEM -b 2048" : "") +
                                    " -N '" + passphrase + "' -C test -f '" + path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }
    std::string sha1sum(const std::string& path) {
        FILE* pipe = ::popen(("sha1sum '" + path + "'").c_str(), "r");
        char digest[41] = {};
        EXPECT_EQ(std::fread(digest, 1, 40, pipe), 40u);
        ::pclose(pipe);
        return digest;
    }

    testing_support::TemporaryHome home{"key-files"};
    const fs::path& home_ = home.path();
};

// Whether ssh will ask for a passphrase, read from the file in each form the
// key tool writes.
TEST_F(KeyFilesTest, EncryptedKeysAreToldFromTheFile) {
    struct Case {
        const char* name;
        const char* type;
        const char* passphrase;
        bool pem;
        bool encrypted;
    };
    const Case cases[] = {
        {"plain_ed25519", "ed25519", "", false, false},
        {"locked_ed25519", "ed25519", "phrase", false, true},
        {"plain_pem", "rsa", "", true, false},
        {"locked_pem", "rsa", "phrase", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(privateKeyIsEncrypted(makeKey(c.name, c.type, c.passphrase, c.pem)), c.encrypted);
    }
    EXPECT_FALSE(privateKeyIsEncrypted((home_ / "missing").string()));
    std::ofstream(home_ / "garbage") << "-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n"
                                        "-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_FALSE(privateKeyIsEncrypted((home_ / "garbage").string()));
}

TEST_F(KeyFilesTest, ImportNamesDigestAndMode) {
    const std::string source = makeKey("id_ed25519", "ed25519", "");
    auto first = QMSSHPrivateKey::privateKeyFromFile(source);
    auto second = QMSSHPrivateKey::privateKeyFromFile(source);
    auto third = QMSSHPrivateKey::privateKeyFromFile(source);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->key_name(), Value("id_ed25519"));
    EXPECT_EQ(second->key_name(), Value("id_ed25519 (1)"));
    EXPECT_EQ(third->key_name(), Value("id_ed25519 (2)"));
    EXPECT_EQ(first->key_id(), Value(sha1sum(source)));
    EXPECT_EQ(second->key_id(), first->key_id());
    EXPECT_EQ(first->imported_from(), Value(source));
    EXPECT_FALSE(first->encrypted());
    EXPECT_FALSE(first->notes());
    for (const auto* key : {first.get(), second.get(), third.get()}) {
        struct stat info {};
        ASSERT_EQ(::stat(key->absolutePath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    // A freed name in the middle is taken first.
    fs::remove(second->absolutePath());
    EXPECT_EQ(QMSSHPrivateKey::privateKeyFromFile(source)->key_name(), Value("id_ed25519 (1)"));

    // An empty file imports; a missing one or a directory does not.
    std::ofstream(home_ / "source" / "empty").close();
    EXPECT_EQ(QMSSHPrivateKey::privateKeyFromFile((home_ / "source" / "empty").string())->key_id(),
              Value("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_FALSE(QMSSHPrivateKey::privateKeyFromFile((home_ / "source" / "missing").string()));
    EXPECT_FALSE(QMSSHPrivateKey::privateKeyFromFile((home_ / "source").string()));
    EXPECT_FALSE(QMSSHPrivateKey::isPrivateKeyFileExists("missing"));
}

TEST_F(KeyFilesTest, RenameExistsAndDelete) {
    std::ofstream(home_ / "source" / "a") << "A";
    std::ofstream(home_ / "source" / "b") << "B";
    auto a = QMSSHPrivateKey::privateKeyFromFile((home_ / "source" / "a").string());
    auto b = QMSSHPrivateKey::privateKeyFromFile((home_ / "source" / "b").string());
    EXPECT_FALSE(QMSSHPrivateKey::renamePrivateKeyFile("a", "b"));  // taken: both stay
    EXPECT_TRUE(QMSSHPrivateKey::isPrivateKeyFileExists("a"));
    EXPECT_TRUE(QMSSHPrivateKey::renamePrivateKeyFile("a", "c"));
    EXPECT_FALSE(QMSSHPrivateKey::isPrivateKeyFileExists("a"));
    EXPECT_TRUE(QMSSHPrivateKey::isPrivateKeyFileExists("c"));
    fs::create_directory(home_ / ".ssh/identities/subdir");
    EXPECT_TRUE(QMSSHPrivateKey::isPrivateKeyFileExists("subdir"));
    b->deleteImportedKeyFile();
    EXPECT_FALSE(QMSSHPrivateKey::isPrivateKeyFileExists("b"));
    testing::internal::CaptureStderr();
    b->deleteImportedKeyFile();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("identities/b"), std::string::npos);
}

TEST_F(KeyFilesTest, KeyListAndProfileKey) {
    PreferenceStore store((home_ / "prefs.plist").string());
    QMSSHPrivateKey one;
    one.setKey_id("id1");
    one.setKey_name("first");
    QMSSHPrivateKey again;
    again.setKey_id("id1");
    again.setKey_name("later");
    QMSSHPrivateKey two;
    two.setKey_id("id2");
    const Record* records[] = {&one, &two, &again};
    store.setObject("identities", Value(*archiveRecordList(records)));
    const auto keys = QMSSHPrivateKey::getAllPrivateKeys(store);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.at("id1")->key_name(), Value("later"));

    QMProxy profile;
    EXPECT_FALSE(profile.privateKey(store));
    profile.setPrivate_key("");
    EXPECT_FALSE(profile.privateKey(store));
    profile.setPrivate_key("id2");
    ASSERT_TRUE(profile.privateKey(store));
    EXPECT_EQ(profile.privateKey(store)->key_id(), Value("id2"));
    profile.setPrivate_key("id3");
    EXPECT_FALSE(profile.privateKey(store));
    EXPECT_FALSE(QMProxy::initWithDictionary(profile.dictionaryValue())
                     ->dictionaryValue()
                     .contains("privateKey"));
}

// Whether any process's command line holds `text`.
bool someCommandLineHolds(const std::string& text, bool& sawKeyTool) {
    DIR* proc = ::opendir("/proc");
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        // Not an ifstream: libstdc++ throws when a read fails, as it does for
        // a process that ends while its command line is read.
        const auto content =
            readWholeFile(std::string("/proc/") + entry->d_name + "/cmdline", 1 << 20);
        if (!content) continue;
        const std::string line(content->bytes.begin(), content->bytes.end());
        if (line.find("ssh-keygen") != std::string::npos && line.find("-y") != std::string::npos) {
            sawKeyTool = true;
        }
        if (line.find(text) != std::string::npos) found = true;
    }
    ::closedir(proc);
    return found;
}

// A stored key name can only ever name a file inside the identities
// directory: names that lead elsewhere, or to the directory itself, are
// refused by every file operation.
TEST_F(KeyFilesTest, KeyNamesNeverLeaveTheIdentitiesDirectory) {
    std::ofstream(home_ / "precious.txt") << "keep";
    std::ofstream(home_ / "source" / "k") << "K";
    ASSERT_TRUE(QMSSHPrivateKey::privateKeyFromFile((home_ / "source" / "k").string()));
    const std::optional<Value> names[] = {
        Value("../../precious.txt"),   Value(".."), Value("."), Value(""), Value("a/b"),
        Value(std::string("k\0x", 3)), std::nullopt};
    testing::internal::CaptureStderr();
    for (const auto& name : names) {
        QMSSHPrivateKey key;
        key.setKey_name(name);
        key.deleteImportedKeyFile();
        EXPECT_EQ(key.testWithPassphrase("x"), 2);
        const std::string text = name ? *name->asText() : std::string();
        EXPECT_FALSE(QMSSHPrivateKey::isPrivateKeyFileExists(text)) << text;
        EXPECT_FALSE(QMSSHPrivateKey::renamePrivateKeyFile("k", text)) << text;
        EXPECT_FALSE(QMSSHPrivateKey::renamePrivateKeyFile(text, "z")) << text;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(home_ / "precious.txt"));
    EXPECT_TRUE(fs::is_directory(home_ / ".ssh/identities"));
    EXPECT_TRUE(fs::exists(home_ / ".ssh/identities/k"));
}

// What cannot be a key file is refused at once: a FIFO is never waited on,
// a device never read without end, a file above 1 MiB never copied, and a
// name that is not UTF-8 never stored.
TEST_F(KeyFilesTest, ImportRefusesWhatCannotBeAKeyFile) {
    const fs::path fifo = home_ / "source" / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = home_ / "source" / "big";
    std::ofstream(big) << std::string((1 << 20) + 1, 'x');
    const fs::path latin1 = home_ / "source" / "caf\xe9";
    std::ofstream(latin1) << "key";
    testing::internal::CaptureStderr();
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), big, latin1, home_ / "source"}) {
        EXPECT_FALSE(QMSSHPrivateKey::privateKeyFromFile(path.string())) << path;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(home_ / ".ssh/identities"));
}

TEST_F(KeyFilesTest, PassphraseTestWithTheRealKeyTool) {
    struct Case {
        const char* name;
        std::string type;
        bool pem;
        std::string passphrase;
    };
    const Case keys[] = {{"ed25519 protected", "ed25519", false, "right phrase"},
                         {"ed25519 open", "ed25519", false, ""},
                         {"rsa pem protected", "rsa", true, "pem phrase"},
                         {"rsa pem open", "rsa", true, ""}};
    for (const auto& k : keys) {
        const std::string source = makeKey(newUUIDString(), k.type, k.passphrase, k.pem);
        auto key = QMSSHPrivateKey::privateKeyFromFile(source);
        ASSERT_TRUE(key) << k.name;
        const bool protectedKey = !k.passphrase.empty();
        EXPECT_EQ(key->testWithPassphrase(protectedKey ? k.passphrase : "anything"), 0) << k.name;
        EXPECT_EQ(key->testWithPassphrase("wrong phrase"), protectedKey ? 1 : 0) << k.name;
        EXPECT_EQ(key->testWithPassphrase(std::nullopt), protectedKey ? 1 : 0) << k.name;
        EXPECT_EQ(key->testWithPassphrase(""), protectedKey ? 1 : 0) << k.name;
        fs::remove(key->absolutePath());
        EXPECT_EQ(key->testWithPassphrase(k.passphrase), 2) << k.name;
    }
}

// ssh reads at most 1023 bytes from an askpass program: a longer passphrase
// is not tested (it would be cut and reported wrong), but refused as such.
TEST_F(KeyFilesTest, PassphraseTooLongToTestIsRefused) {
    auto key = QMSSHPrivateKey::privateKeyFromFile(makeKey("long", "ed25519", "short phrase"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(isTestablePassphrase(std::string(1022, 'p')));
    EXPECT_FALSE(isTestablePassphrase(std::string(1023, 'p')));
    testing::internal::CaptureStderr();
    EXPECT_EQ(key->testWithPassphrase(std::string(1023, 'p')), 3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("1023 bytes or more"), std::string::npos);
}

TEST_F(KeyFilesTest, PassphraseNeverOnACommandLine) {
    const std::string passphrase = "secret-" + newUUIDString();
    auto key = QMSSHPrivateKey::privateKeyFromFile(makeKey("id", "ed25519", passphrase));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->_taskArgsWithPassphrase(passphrase),
              (std::vector<std::string>{"-y", "-f", key->absolutePath()}));
    std::atomic<bool> done{false};
    std::thread tests([&] {
        for (int i = 0; i < 15; ++i) key->testWithPassphrase(i % 2 ? passphrase : "wrong");
        done = true;
    });
    bool leaked = false;
    bool sawKeyTool = false;
    while (!done) leaked |= someCommandLineHolds(passphrase, sawKeyTool);
    tests.join();
    EXPECT_FALSE(leaked);
    EXPECT_TRUE(sawKeyTool) << "the check never saw the key tool running";
}

TEST_F(KeyFilesTest, TaskEnvironment) {
    QMSSHPrivateKey key;
    ::unsetenv("DISPLAY");
    auto env = key._taskEnv();
    EXPECT_EQ(env.at("DISPLAY"), ":9999");
    EXPECT_EQ(env.at("INTERACTION"), "1");
    EXPECT_EQ(env.at("HOME"), home_.string());
    ::setenv("DISPLAY", ":5", 1);
    EXPECT_EQ(key._taskEnv().at("DISPLAY"), ":5");
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace moletrail
