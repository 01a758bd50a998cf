/*
 * Exercises PreferenceStore, a property-list file of key-value settings, together with the QMProxy
 * helpers that read ports, profiles and the active profile from it and migrate older layouts into
 * profiles. Each test gets its own store path in a moletrail subdirectory of a fresh temporary
 * directory, and SetUp does not create that subdirectory. Beyond single reads and writes, the
 * tests fork processes to check several writers at once, a reader racing a writer, and update() as
 * a read-modify-write that loses no other process's change. Damaged, hostile or unreadable files
 * must be reported and left byte for byte, never replaced by an empty store.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "platform/model/keyed_archive.h"
#include "platform/model/uuid.h"
#include "profiles/qm_proxy.h"
#include "support/hostile_files.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class PreferencesTest : public testing::Test {
  protected:
    void SetUp() override {
        // A UUID in the name keeps test runs on the same machine from sharing a directory.
        dir_ = fs::temp_directory_path() / ("preferences-" + newUUIDString());
        store_ = std::make_unique<PreferenceStore>((dir_ / "moletrail" / "prefs.plist").string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Archives the profiles as one record list and stores it under proxies, the key
    // getProxyServers reads back; the raw pointers only borrow from proxies while archiving.
    void storeProxies(const std::vector<std::unique_ptr<QMProxy>>& proxies) {
        std::vector<const Record*> records;
        for (const auto& p : proxies) records.push_back(p.get());
        ASSERT_EQ(store_->setObject("proxies", Value(*archiveRecordList(records))),
                  PreferenceStatus::kOk);
    }
    // Gives the file's raw bytes, used to prove what was written or that a file was left
    // untouched.
    std::string contents() const {
        std::ifstream in(store_->path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs `body(c)` for c = 0 .. count-1, each in a child process of its
    // own, all at once, and waits for them; true when every child returned
    // true.
    template <class Body>
    bool inParallelChildren(int count, Body body) {
        std::vector<pid_t> children;
        for (int c = 0; c < count; ++c) {
            const pid_t pid = ::fork();
            if (pid < 0) return false;
            // The child leaves with _exit, so no atexit handlers or stdio buffers copied from the
            // parent run; its result travels back as the exit status.
            if (pid == 0) ::_exit(body(c) ? 0 : 1);
            children.push_back(pid);
        }
        bool allDone = true;
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // A child killed by a signal counts as a failure, as does any nonzero exit status.
            allDone = allDone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return allDone;
    }

    fs::path dir_;
    std::unique_ptr<PreferenceStore> store_;
};

// The typed getters convert where they can: text to an integer by its leading digits ("42abc"
// gives 42), a flag to 1, a number to text; a list gives no text and 0 as an integer, and a
// missing key gives false.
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
    // perms::all masks off the setuid, setgid and sticky bits, so the file's mode must be exactly
    // 0600.
    EXPECT_EQ(fs::status(store_->path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PreferencesTest, LocalPortAndSharing) {
    struct Case {
        std::optional<Value> stored;
        std::int64_t port;
    };
    // Ports below 1024, above 65535, negative or missing fall back to 7070; both ends, 1024 and
    // 65535, are kept, and a numeric string is parsed, so "8080" gives 8080.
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
        // In every case the SSH local port is the local port plus one, so the fallback gives 7071.
        EXPECT_EQ(QMProxy::getSSHLocalPort(*store_), c.port + 1);
    }
    // share_socks reads as false until it is stored.
    EXPECT_FALSE(QMProxy::isShareSOCKS(*store_));
    store_->setObject("share_socks", Value(true));
    EXPECT_TRUE(QMProxy::isShareSOCKS(*store_));
}

TEST_F(PreferencesTest, ProfileInUse) {
    // With no proxies key there is no list, the index reads as 0 and there is no active profile.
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
    // Indexes outside the three profiles, negative or past the end, are stored as given but read
    // back as 0, so the first profile, host a, is active.
    for (std::int32_t outside : {-1, -5, 3}) {
        QMProxy::setActivatedServer(outside, *store_);
        EXPECT_EQ(store_->integerForKey("activated_server"), outside);
        EXPECT_EQ(QMProxy::getActivatedServerIndex(*store_), 0);
        EXPECT_EQ(QMProxy::getActivatedServer(*store_)->ssh_host(), Value("a"));
    }

    // None in use, until a profile is chosen again.
    QMProxy::clearActivatedServer(*store_);
    // After clearing, no profile is active at all, rather than the first; choosing index 1 makes
    // host b active again.
    EXPECT_FALSE(QMProxy::hasActivatedServer(*store_));
    EXPECT_FALSE(QMProxy::getActivatedServer(*store_));
    QMProxy::setActivatedServer(1, *store_);
    EXPECT_TRUE(QMProxy::hasActivatedServer(*store_));
    EXPECT_EQ(QMProxy::getActivatedServer(*store_)->ssh_host(), Value("b"));

    // An empty list reads as present but empty, and with nothing to point at no profile is active,
    // though index 1 is still stored.
    storeProxies({});
    EXPECT_EQ(QMProxy::getProxyServers(*store_)->size(), 0u);
    EXPECT_FALSE(QMProxy::getActivatedServer(*store_));
}

// The fixture is a record list archived in the platform's own keyed-archive form and stored as raw
// bytes under proxies; the reader must decode both of its profiles.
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
    // The first legacy layout keeps a single profile in top-level keys; upgrade1 moves them into
    // one new profile with a fresh proxy_id and removes the moved keys, but share_socks stays
    // where it is.
    QMProxy::upgrade1(list, *store_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->ssh_host(), Value(12345));
    EXPECT_EQ(list[0]->ssh_user(), Value("77"));  // read as string
    EXPECT_EQ(list[0]->ssh_port(), Value("2222"));
    EXPECT_EQ(list[0]->proxy_command_password(), Value("pw"));
    // No auth_method was stored, so the migrated profile has none.
    EXPECT_FALSE(list[0]->auth_method());
    EXPECT_TRUE(list[0]->proxy_id());
    for (const char* key : {"remote_host", "remote_port", "login_name", "proxy_command_password"}) {
        EXPECT_FALSE(store_->objectForKey(key)) << key;
    }
    EXPECT_TRUE(store_->boolForKey("share_socks"));
    // A second run finds the keys gone and adds nothing, so the migration never duplicates a
    // profile.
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
    // The second layout keeps a servers array of dictionaries; each becomes its own profile with
    // its own proxy_id, and share_socks arrives as lan_share.
    QMProxy::upgrade2(list, *store_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->ssh_host(), Value("one"));
    EXPECT_EQ(list[0]->lan_share(), Value(true));
    EXPECT_EQ(list[0]->privatekey_path(), Value("/k"));
    EXPECT_EQ(list[1]->auth_method(), Value(1));
    EXPECT_NE(list[0]->proxy_id(), list[1]->proxy_id());
    // The migrated servers key is removed.
    EXPECT_FALSE(store_->objectForKey("servers"));

    // A servers value that is not a list is neither migrated nor removed, and the list already
    // built stays as it was.
    store_->setObject("servers", Value("not a list"));
    QMProxy::upgrade2(list, *store_);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(store_->objectForKey("servers"), Value("not a list"));
}

TEST_F(PreferencesTest, DamagedFileIsReportedAndNeverOverwritten) {
    fs::create_directories(fs::path(store_->path()).parent_path());
    // The text stops inside a dict, so it cannot be parsed.
    const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>proxies";
    std::ofstream(store_->path(), std::ios::binary) << damaged;
    testing::internal::CaptureStderr();
    // Reading gives no list and writing reports kDamaged; setActivatedServer returns nothing, so
    // only the log and the unchanged bytes show that it too refused.
    EXPECT_FALSE(QMProxy::getProxyServers(*store_));
    EXPECT_EQ(store_->setObject("local_port", Value(9000)), PreferenceStatus::kDamaged);
    QMProxy::setActivatedServer(1, *store_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("damaged"), std::string::npos) << log;
    EXPECT_EQ(contents(), damaged);
}

// Sets the file's modification time an hour back: old enough for its
// metadata to tell its versions apart.
void ageFile(const std::string& path) {
    // The first entry, the access time, is left alone by UTIME_OMIT; the second sets the
    // modification time an hour back with zero nanoseconds.
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Takes every free descriptor while it lives.
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // Lowering the soft limit to 256 bounds how many descriptors the loop must take; dup of
        // descriptor 0 keeps succeeding until that limit is reached.
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    }
    // The duplicates are closed before the limit is restored, returning the process to its earlier
    // state for later tests.
    ~NoDescriptorsLeft() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(PreferencesTest, AnUnchangedFileIsReadOnceAndAFailedReadIsNoEmptyStore) {
    ASSERT_EQ(store_->setObject("local_port", Value(9000)), PreferenceStatus::kOk);
    // The file is aged right after its write, so its modification time is no longer the current
    // second.
    ageFile(store_->path());
    ASSERT_EQ(store_->integerForKey("local_port"), 9000);
    // Another writer's file, put in place while no descriptor is left.
    const std::string next = store_->path() + ".next";
    // A second store on a sibling path writes the replacement, so it is a whole, valid file before
    // it is renamed over the first.
    PreferenceStore other(next);
    ASSERT_EQ(other.setObject("local_port", Value(9001)), PreferenceStatus::kOk);
    ageFile(next);
    {
        const NoDescriptorsLeft exhausted;
        // Unchanged: served without opening the file.
        EXPECT_EQ(store_->integerForKey("local_port"), 9000);
        // rename needs no new descriptor, so the file is swapped in while none are left.
        ASSERT_EQ(::rename(next.c_str(), store_->path().c_str()), 0);
        // Changed and unreadable: no store at all, never an empty one.
        EXPECT_FALSE(store_->load());
        EXPECT_FALSE(QMProxy::getProxyServers(*store_));
    }
    // Once descriptors are free again, the changed file is read and the other writer's 9001 is
    // seen.
    EXPECT_EQ(store_->integerForKey("local_port"), 9001);
}

TEST_F(PreferencesTest, ConcurrentWritersKeepEveryKey) {
    // Each child process writes its own keys; none may be lost.
    constexpr int kChildren = 4;
    constexpr int kEach = 10;
    // Four children each write ten distinct keys through a store of their own, so the file must
    // end with exactly 40 keys.
    EXPECT_TRUE(inParallelChildren(kChildren, [&](int c) {
        PreferenceStore store(store_->path());
        for (int i = 0; i < kEach; ++i) {
            store.setObject("k" + std::to_string(c) + "-" + std::to_string(i), Value(i));
        }
        return true;
    }));
    const auto all = store_->load();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(kChildren * kEach));
}

// Readers take no lock: a write must replace the file in one step, so that
// a reader sees the old content or the new one, never a part of either.
TEST_F(PreferencesTest, ReaderDuringWritesSeesWholeFiles) {
    constexpr int kWrites = 60;
    // 256 << 10 is 262144 bytes; a read that caught part of a write would show as a missing key or
    // a shorter value.
    ASSERT_EQ(store_->setObject("bulk", Value(Bytes(256 << 10, 0x5a))), PreferenceStatus::kOk);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        PreferenceStore store(store_->path());
        for (int i = 0; i < kWrites; ++i) {
            // i stays below 60, so the cast to a byte is exact; any failed write makes the child
            // exit with 1, which the parent checks.
            if (store.setObject("bulk", Value(Bytes(256 << 10, static_cast<std::uint8_t>(i)))) !=
                PreferenceStatus::kOk) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    int reads = 0;
    int whole = 0;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the writer still runs, so the parent keeps reading
    // until it exits.
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        // Stderr is captured around each read to keep any complaint from the store out of the
        // output; a read counts as whole only if it yields the full value.
        testing::internal::CaptureStderr();
        const auto bulk = store_->objectForKey("bulk");
        testing::internal::GetCapturedStderr();
        ++reads;
        if (bulk && bulk->asData() && bulk->asData()->size() == (256u << 10)) ++whole;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Every single read must have seen a whole file.
    EXPECT_EQ(whole, reads);
}

// The read-modify-write of a stored list, as every command does it: with
// update() no change of another process is lost between the read and the
// write.
TEST_F(PreferencesTest, ParallelUpdatesOfOneListLoseNothing) {
    constexpr int kChildren = 20;
    // Twenty children each append one profile inside update(), reading the list and writing it
    // back; all 20 must be there at the end.
    EXPECT_TRUE(inParallelChildren(kChildren, [&](int c) {
        PreferenceStore store(store_->path());
        return store.update([&] {
            auto list =
                QMProxy::getProxyServers(store).value_or(std::vector<std::unique_ptr<QMProxy>>());
            list.push_back(std::make_unique<QMProxy>());
            list.back()->setSsh_host("host" + std::to_string(c));
            std::vector<const Record*> records;
            for (const auto& p : list) records.push_back(p.get());
            store.setObject("proxies", Value(*archiveRecordList(records)));
            return true;
        }) == PreferenceStatus::kOk;
    }));
    const auto proxies = QMProxy::getProxyServers(*store_);
    ASSERT_TRUE(proxies);
    EXPECT_EQ(proxies->size(), static_cast<std::size_t>(kChildren));
}

TEST_F(PreferencesTest, UpdateWritesOnceOrNotAtAll) {
    ASSERT_EQ(store_->setObject("kept", Value(1)), PreferenceStatus::kOk);
    // Nothing is written when the body declines or throws.
    EXPECT_EQ(store_->update([&] {
        store_->setObject("dropped", Value(2));
        return false;
    }),
              PreferenceStatus::kOk);
    // The exception passes through update() to the caller, and the change is dropped as well.
    EXPECT_THROW(store_->update([&]() -> bool {
        store_->setObject("dropped", Value(2));
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_FALSE(store_->objectForKey("dropped"));
    // A body that only reads leaves the file itself in place (every write
    // replaces it with a new one).
    struct stat before {};
    ASSERT_EQ(::stat(store_->path().c_str(), &before), 0);
    EXPECT_EQ(store_->update([&] { return store_->integerForKey("kept") == 1; }),
              PreferenceStatus::kOk);
    struct stat after {};
    ASSERT_EQ(::stat(store_->path().c_str(), &after), 0);
    // The same inode shows the file was not replaced, since every write puts a new file in its
    // place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Inside, readings see the changes made so far.
    EXPECT_EQ(store_->update([&] {
        store_->setObject("a", Value(3));
        EXPECT_EQ(store_->integerForKey("a"), 3);
        store_->removeObject("kept");
        return true;
    }),
              PreferenceStatus::kOk);
    EXPECT_EQ(store_->integerForKey("a"), 3);
    EXPECT_FALSE(store_->objectForKey("kept"));
}

// What the store writes, it reads back as it was, values it does not
// interpret (dates, unsigned integers above the signed range) included.
TEST_F(PreferencesTest, WhatIsWrittenReadsBackUnchanged) {
    fs::create_directories(fs::path(store_->path()).parent_path());
    // The hand-written file holds dates, an integer above the int64 range and a date nested in a
    // list, which the store must carry through its own rewrites.
    std::ofstream(store_->path()) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>when</key><date>2021-03-04T05:06:07Z</date>
<key>huge</key><integer>18446744073709551615</integer>
<key>negative</key><integer>-5</integer>
<key>nested</key><array><dict><key>at</key><date>1999-12-31T23:59:59Z</date></dict></array>
</dict></plist>
)";
    // The values cover UTF-8 text, an empty string, both int64 ends, a real, a flag, bytes and
    // nested containers.
    const Dictionary values{
        {"text", "Zürich ✓"},
        {"empty", ""},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"max", std::numeric_limits<std::int64_t>::max()},
        {"real", 2.5},
        {"flag", true},
        {"data", Bytes{0, 1, 255}},
        {"list", Array{1, "two", Array{}, Dictionary{{"k", "v"}}}},
    };
    // Each setObject rewrites the file, so the hand-written entries pass through eight rewrites.
    for (const auto& [key, value] : values) {
        ASSERT_EQ(store_->setObject(key, value), PreferenceStatus::kOk) << key;
    }
    const auto all = store_->load();
    ASSERT_TRUE(all);
    for (const auto& [key, value] : values) {
        const Value* read = all->find(key);
        ASSERT_TRUE(read) << key;
        EXPECT_EQ(*read, value) << key;
    }
    // The negative integer from the hand-written part reads as a plain number.
    EXPECT_EQ(store_->integerForKey("negative"), -5);
    const std::string written = contents();
    // The hand-written values must appear in the rewritten file with their original text.
    EXPECT_NE(written.find("<date>2021-03-04T05:06:07Z</date>"), std::string::npos) << written;
    EXPECT_NE(written.find("<date>1999-12-31T23:59:59Z</date>"), std::string::npos) << written;
    EXPECT_NE(written.find("<integer>18446744073709551615</integer>"), std::string::npos)
        << written;
    EXPECT_NE(written.find("<integer>-5</integer>"), std::string::npos) << written;
}

// Text that is not UTF-8 has no property-list form: it is refused and the
// file stays as it was, so the store never holds a file it cannot read.
TEST_F(PreferencesTest, TextThatIsNotUtf8IsRefused) {
    ASSERT_EQ(store_->setObject("before", Value("ok")), PreferenceStatus::kOk);
    const std::string before = contents();
    testing::internal::CaptureStderr();
    // Invalid text is refused as a value, inside a list and as a key; a profile with such a field
    // cannot be archived at all.
    EXPECT_NE(store_->setObject("latin1", Value("caf\xe9")), PreferenceStatus::kOk);
    EXPECT_NE(store_->setObject("list", Value(Array{"\xff"})), PreferenceStatus::kOk);
    EXPECT_NE(store_->setObject("k\xe9y", Value(1)), PreferenceStatus::kOk);
    QMProxy proxy;
    proxy.setProxy_command_password("p\xe4ss");
    const Record* records[] = {&proxy};
    EXPECT_FALSE(archiveRecordList(records));
    testing::internal::GetCapturedStderr();
    // The file keeps exactly the bytes it had before the refused writes.
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(store_->stringForKey("before"), "ok");
}

TEST_F(PreferencesTest, SymlinkedFileIsWrittenThrough) {
    const fs::path target = dir_ / "elsewhere" / "real.plist";
    fs::create_directories(target.parent_path());
    fs::create_directories(fs::path(store_->path()).parent_path());
    // The store's path is a link to a file that does not exist yet.
    fs::create_symlink(target, store_->path());
    ASSERT_EQ(store_->setObject("a", Value(1)), PreferenceStatus::kOk);
    ASSERT_EQ(store_->setObject("b", Value(2)), PreferenceStatus::kOk);
    // After two writes the path is still a link, so the writes went to the target instead of
    // replacing the link.
    EXPECT_TRUE(fs::is_symlink(store_->path()));
    // A second store on the target reads both keys.
    PreferenceStore direct(target.string());
    EXPECT_EQ(direct.integerForKey("a"), 1);
    EXPECT_EQ(direct.integerForKey("b"), 2);
}

// Files no working system writes: each is refused at once (no hang, no
// crash) and left byte for byte.
TEST_F(PreferencesTest, HostileFilesAreRefusedAndLeftAlone) {
    using testing_support::deepBinaryPlist;
    using testing_support::deepXmlPlist;
    struct Case {
        const char* name;
        std::string content;
    };
    // Nesting of 200 is described as just too deep, so the store's depth limit lies below 200.
    const Case cases[] = {
        {"XML nested 30000 deep", deepXmlPlist(30000)},
        {"binary nested 100000 deep", deepBinaryPlist(100000)},
        {"XML nested just too deep", deepXmlPlist(200)},
        {"a profile name of Latin-1 bytes",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>profile_names</key><dict>"
         "<key>ID</key><string>w\xe9rk</string></dict></dict></plist>"},
    };
    fs::create_directories(fs::path(store_->path()).parent_path());
    for (const auto& c : cases) {
        // trunc replaces the whole file for each case.
        std::ofstream(store_->path(), std::ios::binary | std::ios::trunc) << c.content;
        testing::internal::CaptureStderr();
        // load gives nothing and setObject reports kDamaged, so the store never writes over a file
        // it cannot read.
        EXPECT_FALSE(store_->load()) << c.name;
        EXPECT_EQ(store_->setObject("x", Value(1)), PreferenceStatus::kDamaged) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(contents(), c.content) << c.name;
    }
    // A shallow file of the same making reads.
    std::ofstream(store_->path(), std::ios::binary | std::ios::trunc) << deepBinaryPlist(1);
    // A depth of one parses, but its top is an array, and a store needs a dictionary at the top,
    // so load still gives nothing.
    EXPECT_FALSE(store_->load()) << "an array at the top is not a store";
    fs::remove(store_->path());

    // A FIFO is neither waited on nor replaced.
    ASSERT_EQ(::mkfifo(store_->path().c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store_->load());
    EXPECT_NE(store_->setObject("x", Value(1)), PreferenceStatus::kOk);
    testing::internal::GetCapturedStderr();
    // The FIFO is still there after both calls.
    EXPECT_TRUE(fs::is_fifo(store_->path()));
}

}  // namespace
}  // namespace moletrail
