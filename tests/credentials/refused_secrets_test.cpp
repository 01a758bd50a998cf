#include "credentials/refused_secrets.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "credentials/login_report.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

class RefusedSecretsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime_ = old;
        ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (oldRuntime_) {
            ::setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    static void record(const std::string& profileId, const std::string& lines) {
        std::ofstream(refusedPath(profileId)) << lines;
    }
    testing_support::TemporaryHome home_{"refused-secrets"};
    std::optional<std::string> oldRuntime_;
};

// Storing a refused secret again lifts the refusal of that secret alone, in
// the record of that profile alone; lines that are no digest stay as found.
TEST_F(RefusedSecretsTest, StoringAgainLiftsThatSecretsRefusal) {
    ASSERT_FALSE(refusedPath("work").empty());
    record("work", secretDigest("right") + "\n" + secretDigest("other") + "\nnot a digest\n" +
                       secretDigest("right") + "\n");
    record("home", secretDigest("right") + "\n");

    ASSERT_TRUE(liftRefusal("work", "right"));
    const std::string work = readRefused("work");
    EXPECT_FALSE(isRefusedSecret(work, "right"));
    EXPECT_TRUE(isRefusedSecret(work, "other"));
    EXPECT_NE(work.find("not a digest\n"), std::string::npos);
    EXPECT_TRUE(isRefusedSecret(readRefused("home"), "right"));

    // Nothing recorded: nothing to lift, and no record is made.
    ASSERT_TRUE(liftRefusal("new", "right"));
    EXPECT_EQ(readRefused("new"), "");
}

// Programs that add at once lose none of each other's digests, and the
// record keeps the last ones.
TEST_F(RefusedSecretsTest, AddsAtOnceKeepEveryDigestUpToTheLimit) {
    constexpr int kWriters = 24;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(addRefusedDigest("work", secretDigest("s" + std::to_string(w)), 32) ? 0 : 1);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string kept = readRefused("work");
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_TRUE(isRefusedSecret(kept, "s" + std::to_string(w))) << w;
    }
    ASSERT_TRUE(addRefusedDigest("work", secretDigest("last"), 3));
    const std::string window = readRefused("work");
    EXPECT_EQ(std::count(window.begin(), window.end(), '\n'), 3);
    EXPECT_TRUE(isRefusedSecret(window, "last"));
    EXPECT_FALSE(isRefusedSecret(window, "s0"));
}

}  // namespace
}  // namespace moletrail
