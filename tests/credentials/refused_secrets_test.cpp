#include "credentials/refused_secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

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

}  // namespace
}  // namespace moletrail
