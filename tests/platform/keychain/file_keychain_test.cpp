/*
 * Tests FileKeychain, a plist-file keychain, mostly through GenericPasswordItem. The tests cover
 * private file modes, concurrent writers in separate probe processes, damaged or hostile files
 * being refused and left untouched, special files, symlinks, and choosing a keychain from a
 * setting string. A last test runs the probe against a silent or absent session bus and expects
 * the Secret Service to be reported unavailable. The fixture gives each test a fresh, uniquely
 * named folder and removes it afterwards.
 */
#include "platform/keychain/file_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "credentials/password_item.h"
#include "platform/model/uuid.h"
#include "support/hostile_files.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class FileKeychainTest : public testing::Test {
  protected:
    void SetUp() override {
        // dir_ sits inside a uniquely named parent, so the keychain itself must create dir_.
        // TearDown removes the parent, so any other files the test made there are removed too.
        dir_ = fs::temp_directory_path() / ("file-keychain-" + newUUIDString()) / "moletrail";
        path_ = (dir_ / "keychain.plist").string();
    }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    // Reads the file in binary so damaged contents can be compared byte for byte.
    std::string contents() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(FileKeychainTest, PrivateModesAndNothingCreatedByReading) {
    FileKeychain keychain(path_);
    EXPECT_FALSE(GenericPasswordItem::findGenericPassword("s", "a", keychain));
    // A failed lookup on a keychain that does not exist yet must not create its folder.
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_TRUE(GenericPasswordItem::addGenericPassword("s", "a", "secret", keychain));
    struct stat info {};
    ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits: 0700 for the
    // folder and 0600 for the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FileKeychainTest, ConcurrentWritersLoseNothing) {
    FileKeychain keychain(path_);
    // An item added beforehand checks that the concurrent writers also keep entries that already
    // existed.
    ASSERT_TRUE(GenericPasswordItem::addGenericPassword("s", "first", "x", keychain));
    constexpr int kWriters = 6;
    constexpr int kEach = 15;
    std::vector<FILE*> probes;
    for (int w = 0; w < kWriters; ++w) {
        // Each probe adds accounts w<w>-0 to w<w>-14 with the secret "s" plus the account. All six
        // are started before any is waited on, so their writes overlap.
        const std::string command = std::string(MOLETRAIL_KEYCHAIN_PROBE) + " 'file:" + path_ +
                                    "' add-many s w" + std::to_string(w) + "- " +
                                    std::to_string(kEach);
        probes.push_back(::popen(command.c_str(), "r"));
    }
    // pclose gives the probe's exit status; 0 means every one of its additions succeeded.
    for (FILE* probe : probes) EXPECT_EQ(::pclose(probe), 0);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kEach; ++i) {
            const std::string account = "w" + std::to_string(w) + "-" + std::to_string(i);
            auto item = GenericPasswordItem::findGenericPassword("s", account, keychain);
            ASSERT_TRUE(item) << account;
            // For example, account w3-7 must hold the secret sw3-7.
            EXPECT_EQ(item->readSecret(), "s" + account);
        }
    }
    EXPECT_TRUE(GenericPasswordItem::findGenericPassword("s", "first", keychain));
}

TEST_F(FileKeychainTest, DamagedFileIsLeftByteForByte) {
    // Builds a plist with a format version and an items array. item builds one generic-password
    // entry with the given id and account.
    const auto file = [](const std::string& version, const std::string& items) {
        return "<?xml version=\"1.0\"?><plist><dict><key>version</key><integer>" + version +
               "</integer><key>items</key><array>" + items + "</array></dict></plist>";
    };
    const auto item = [](const std::string& id, const std::string& account) {
        return "<dict><key>id</key><string>" + id + "</string><key>class</key><string>genp" +
               "</string><key>service</key><string>s</string><key>account</key><string>" + account +
               "</string></dict>";
    };
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"cut short", "<?xml version=\"1.0\"?><plist><dict><key>items</key><array>"},
        {"a later format version", file("2", item("A", "a"))},
        {"no format version",
         "<?xml version=\"1.0\"?><plist><dict><key>items</key><array/></dict></plist>"},
        {"two items of one id", file("1", item("A", "a") + item("A", "b"))},
        {"an item without id", file("1", "<dict><key>account</key><string>a</string></dict>")},
        {"nested 30000 deep", testing_support::deepXmlPlist(30000)},
        {"binary nested 100000 deep", testing_support::deepBinaryPlist(100000)},
    };
    fs::create_directories(dir_);
    for (const auto& c : cases) {
        // Each case overwrites the file with its content and opens a fresh keychain on it.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
        FileKeychain keychain(path_);
        // A damaged file is logged with "cannot be read"; capturing stderr lets the test check
        // that message.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(GenericPasswordItem::findGenericPassword("s", "a", keychain)) << c.name;
        EXPECT_FALSE(GenericPasswordItem::addGenericPassword("s", "a", "secret", keychain))
            << c.name;
        // Even an add with an empty query must report kDamaged instead of replacing the file.
        EXPECT_EQ(keychain.add(ItemQuery{}, bytesOf("x")).status, KeychainStatus::kDamaged)
            << c.name;
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("cannot be read"), std::string::npos) << c.name << ": " << log;
        // Failed lookups and additions must leave the damaged bytes exactly as they were.
        EXPECT_EQ(contents(), c.content) << c.name;
    }
    // The same file with distinct ids and version 1 reads.
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        << file("1", item("A", "a") + item("B", "b"));
    FileKeychain keychain(path_);
    EXPECT_TRUE(GenericPasswordItem::findGenericPassword("s", "b", keychain));
}

// A FIFO or a device as keychain file is refused at once, never waited on
// or read without end.
TEST_F(FileKeychainTest, SpecialFilesAreRefused) {
    fs::create_directories(dir_);
    // A FIFO in place of the file, and then /dev/zero, stand for files that would block or never
    // end.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    for (const std::string& path : {path_, std::string("/dev/zero")}) {
        FileKeychain keychain(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(keychain.add(ItemQuery{}, bytesOf("x")).status, KeychainStatus::kDamaged) << path;
        EXPECT_FALSE(GenericPasswordItem::findGenericPassword("s", "a", keychain)) << path;
        // The log is captured only to keep it out of the test output.
        testing::internal::GetCapturedStderr();
    }
    // The FIFO is still there afterwards, not replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(path_));
}

TEST_F(FileKeychainTest, SymlinkedFileIsWrittenThrough) {
    const fs::path target = dir_.parent_path() / "real" / "keychain.plist";
    fs::create_directories(target.parent_path());
    fs::create_directories(dir_);
    // path_ is a symlink to a file in a sibling folder that does not exist yet.
    fs::create_symlink(target, path_);
    FileKeychain keychain(path_);
    ASSERT_TRUE(GenericPasswordItem::addGenericPassword("s", "a", "one", keychain));
    ASSERT_TRUE(GenericPasswordItem::addGenericPassword("s", "b", "two", keychain));
    // After two writes path_ is still a link, so the writes went to the target rather than
    // replacing the link.
    EXPECT_TRUE(fs::is_symlink(path_));
    // Opening the target directly finds the item, which confirms the data landed there.
    FileKeychain direct(target.string());
    const auto found = GenericPasswordItem::findGenericPassword("s", "b", direct);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->readSecret(), "two");
}

TEST_F(FileKeychainTest, SelectionBySetting) {
    // A "file:" setting names its path directly, and name() returns the setting as given.
    EXPECT_EQ(openKeychain(std::string_view("file:" + path_))->name(), "file:" + path_);
    ::setenv("XDG_DATA_HOME", dir_.parent_path().c_str(), 1);
    // A bare "file" resolves to moletrail/keychain.plist under XDG_DATA_HOME, which here is
    // exactly path_.
    EXPECT_EQ(openKeychain(std::string_view("file"))->name(), "file:" + path_);
    testing::internal::CaptureStderr();
    // "keyring" names no keychain, so nothing is returned and the reason is logged.
    EXPECT_FALSE(openKeychain(std::string_view("keyring")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("names no keychain"), std::string::npos);
}

// A bus that accepts connections but never answers, and no bus at all with a
// display set (where GDBus would otherwise launch one): the Secret Service
// is reported missing instead of hanging or starting anything.
TEST(SecretServiceSelectionTest, SilentOrMissingBusIsNotAvailable) {
    const fs::path dir = fs::temp_directory_path() / ("silent-bus-" + newUUIDString());
    fs::create_directories(dir);
    const std::string socketPath = (dir / "bus").string();
    // The socket listens but never accepts, so a client can connect and then waits forever for an
    // answer.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path leaves room for the terminating NUL, which the
    // zero-initialised address already holds.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const std::string probe = std::string(MOLETRAIL_KEYCHAIN_PROBE) + " secret-service read s a";
    // `timeout` only guards against a hang; the bound inside is a few seconds.
    const std::string silent = "timeout 30 env DBUS_SESSION_BUS_ADDRESS=unix:path=" + socketPath +
                               " " + probe + " 2>/dev/null";
    // The probe exits with 3 when openKeychain gives nothing, so 3 means the Secret Service was
    // reported unavailable. A hang would instead end in timeout's own status.
    EXPECT_EQ(WEXITSTATUS(std::system(silent.c_str())), 3);
    // The bus address is removed and a display is set, so the probe has no address to connect to.
    // It must still report unavailable, again with status 3.
    const std::string missing =
        "timeout 30 env -u DBUS_SESSION_BUS_ADDRESS DISPLAY=:97 "
        "XDG_RUNTIME_DIR=" +
        dir.string() + " " + probe + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(missing.c_str())), 3);
    ::close(listener);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace moletrail
