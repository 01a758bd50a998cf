#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "launcher/app_delegate.h"
#include "platform/system/bundle.h"
#include "platform/system/workspace.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class LauncherTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("launcher-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        for (const auto& app : runningApplications()) {
            if (app.executablePath.starts_with(root_.string())) ::kill(app.pid, SIGTERM);
        }
        fs::remove_all(root_);
    }

    // A bundle at `path` with an Info.plist naming `identifier` and, when
    // `withExecutable`, the fake application as its executable "Main".
    std::string makeBundle(const fs::path& path, const std::string& identifier,
                           bool withExecutable = true) {
        fs::create_directories(path / "Contents" / "MacOS");
        std::ofstream(path / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>Main</string></dict></plist>\n";
        const fs::path executable = path / "Contents" / "MacOS" / "Main";
        if (withExecutable) fs::copy_file(MOLETRAIL_FAKE_APPLICATION, executable);
        return executable.string();
    }
    // Starts a bundle's executable, as a user would.
    void start(const std::string& executable) {
        ASSERT_TRUE(launchApplication(executable));
        waitUntil([&] { return instances(executable) > 0; });
    }
    int instances(const std::string& executable) {
        int count = 0;
        for (const auto& app : runningApplications()) count += app.executablePath == executable;
        return count;
    }
    template <class Condition>
    static void waitUntil(Condition condition) {
        for (int i = 0; i < 100 && !condition(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The launcher inside M.app, run in this process.
    std::string runLauncherIn(const fs::path& mainBundle) {
        const fs::path launcher = mainBundle / "Contents/Library/LoginItems/L.app";
        fs::create_directories(launcher);
        AppDelegate delegate(launcher.string());
        delegate.applicationDidFinishLaunching();
        EXPECT_TRUE(delegate.terminationRequested());
        return launcher.string();
    }

    fs::path root_;
    static inline int counter_ = 0;
};

TEST_F(LauncherTest, StartsTheMainApplicationWhenItIsNotRunning) {
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    runLauncherIn(root_ / "M.app");
    waitUntil([&] { return instances(main) == 1; });
    EXPECT_EQ(instances(main), 1);
    const auto running = runningApplications();
    const auto it =
        std::find_if(running.begin(), running.end(),
                     [&](const RunningApplication& app) { return app.executablePath == main; });
    ASSERT_NE(it, running.end());
    EXPECT_EQ(it->bundleIdentifier, kMainApplicationIdentifier);
    // It outlives the launch: it is not our child and runs in its own session.
    EXPECT_NE(::getsid(it->pid), ::getsid(0));
}

TEST_F(LauncherTest, NothingLaunchedWhileTheMainApplicationRuns) {
    // The running instance lives in another bundle; only its identifier counts.
    const std::string running = makeBundle(root_ / "Elsewhere.app", kMainApplicationIdentifier);
    start(running);
    start(running);  // two matching instances behave as one
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    // A launch returns only once the program has been executed, so had the
    // launcher started one, it would be listed by now.
    runLauncherIn(root_ / "M.app");
    EXPECT_EQ(instances(main), 0);
    EXPECT_EQ(instances(running), 2);
}

// The main application makes itself non-dumpable: its /proc entry then
// belongs to root and its user cannot read its exe link. An ordinary user's
// launcher must still see it (as root, which reads everything, it always did).
TEST_F(LauncherTest, ANonDumpableMainApplicationOfAnOrdinaryUserCounts) {
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    const fs::path launcher = root_ / "M.app/Contents/Library/LoginItems/L.app";
    fs::create_directories(launcher);
    const auto scenario = [&]() -> int {
        ::setenv("MOLETRAIL_FAKE_NON_DUMPABLE", "1", 1);
        if (!launchApplication(main)) return 10;
        waitUntil([&] { return instances(main) == 1; });
        const auto running = runningApplications();
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](const auto& app) { return app.executablePath == main; });
        if (it == running.end() || it->bundleIdentifier != kMainApplicationIdentifier) return 11;
        AppDelegate delegate(launcher.string());
        delegate.applicationDidFinishLaunching();
        const int count = instances(main);
        ::kill(it->pid, SIGTERM);
        return count == 1 ? 0 : 12;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(scenario(), 0);
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(20);
        }
        ::_exit(scenario());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not started, 11: not seen, 12: launched again";
}

// Only the bundle's main executable is the application: the front end or a
// dialog shipped in the same bundle, running, must not keep it from starting.
TEST_F(LauncherTest, OtherProgramsOfTheBundleDoNotCount) {
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    const std::string frontEnd = (root_ / "M.app/Contents/MacOS/moletrail").string();
    fs::copy_file(MOLETRAIL_FAKE_APPLICATION, frontEnd);
    start(frontEnd);
    runLauncherIn(root_ / "M.app");
    waitUntil([&] { return instances(main) == 1; });
    EXPECT_EQ(instances(main), 1);
    EXPECT_EQ(instances(frontEnd), 1);
}

// Every program of the user is looked at, with the Info.plist beside it:
// whatever lies there, the launcher neither hangs nor fails.
TEST_F(LauncherTest, AnyFileWhereAnInfoPlistGoes) {
    struct Case {
        const char* bundle;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"Fifo.app", [](const fs::path& plist) { ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0); }},
        {"Zero.app", [](const fs::path& plist) { fs::create_symlink("/dev/zero", plist); }},
        {"Dir.app", [](const fs::path& plist) { fs::create_directory(plist); }},
        {"Big.app",
         [](const fs::path& plist) { std::ofstream(plist) << std::string(3u << 20, ' '); }},
    };
    // Each program runs first, then its Info.plist is swapped, so only the
    // launcher meets the odd files (and this test cannot hang on them).
    for (const Case& c : cases) {
        start(makeBundle(root_ / c.bundle, kMainApplicationIdentifier));
    }
    for (const Case& c : cases) {
        const fs::path plist = root_ / c.bundle / "Contents" / "Info.plist";
        fs::remove(plist);
        c.make(plist);
    }
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    const pid_t child = ::fork();
    if (child == 0) {
        runLauncherIn(root_ / "M.app");
        ::_exit(0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    for (const Case& c : cases) fs::remove_all(root_ / c.bundle / "Contents" / "Info.plist");
    ASSERT_TRUE(ended) << "the launcher hung";
    ASSERT_TRUE(WIFEXITED(status)) << "the launcher ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // None of them names itself the main application: it is started.
    waitUntil([&] { return instances(main) == 1; });
    EXPECT_EQ(instances(main), 1);
}

TEST_F(LauncherTest, IdentifierDifferingInLetterCaseDoesNotCount) {
    const std::string other = makeBundle(root_ / "Other.app", "com.quillmoor.Moletrail");
    start(other);
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    runLauncherIn(root_ / "M.app");
    waitUntil([&] { return instances(main) == 1; });
    EXPECT_EQ(instances(main), 1);
}

TEST_F(LauncherTest, NothingToLaunch) {
    // A main bundle without its executable.
    const std::string missing = makeBundle(root_ / "M.app", kMainApplicationIdentifier, false);
    runLauncherIn(root_ / "M.app");
    // A launcher at a shallow path: four removals stop at "/".
    AppDelegate shallow((root_ / "L.app").string());
    shallow.applicationDidFinishLaunching();
    EXPECT_TRUE(shallow.terminationRequested());
    EXPECT_EQ(instances(missing), 0);
}

TEST_F(LauncherTest, TheProgramFindsItsOwnBundle) {
    const std::string main = makeBundle(root_ / "M.app", kMainApplicationIdentifier);
    const fs::path launcher = root_ / "M.app/Contents/Library/LoginItems/L.app/Contents/MacOS";
    fs::create_directories(launcher);
    fs::copy_file(MOLETRAIL_LOGIN_LAUNCHER, launcher / "login-launcher");
    const std::string command = (launcher / "login-launcher").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    waitUntil([&] { return instances(main) == 1; });
    EXPECT_EQ(instances(main), 1);
}

TEST(BundlePathTest, RemovingTheLastComponent) {
    EXPECT_EQ(stringByDeletingLastPathComponent("/Applications/M.app/Contents"),
              "/Applications/M.app");
    EXPECT_EQ(stringByDeletingLastPathComponent("/M.app"), "/");
    EXPECT_EQ(stringByDeletingLastPathComponent("/"), "/");
    EXPECT_EQ(stringByDeletingLastPathComponent("/a/b/"), "/a");
    EXPECT_EQ(stringByDeletingLastPathComponent("name"), "");
    EXPECT_EQ(bundlePathOfExecutable("/x/M.app/Contents/MacOS/Main"), "/x/M.app");
    EXPECT_FALSE(bundlePathOfExecutable("/usr/bin/ssh"));
}

}  // namespace
}  // namespace moletrail
