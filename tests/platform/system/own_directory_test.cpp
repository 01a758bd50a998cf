/*
 * Checks the rules for directories where the program keeps its files. existingDirectoryProblem
 * only inspects a path, ownDirectoryProblem also creates what is missing, and
 * ownDirectoriesProblem examines the program's directories under the three XDG base variables.
 * Each returns an empty optional when the directory is acceptable and otherwise a message naming
 * the path and the reason. A fixture gives every test a fresh directory under /tmp and removes it
 * afterwards, so cases never meet each other's paths.
 */
#include "platform/system/own_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class OwnDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the name must be a writable array and
        // is read back from it after the call.
        char name[] = "/tmp/own-directory-XXXXXX";
        // A fatal failure in SetUp skips the test body, so root_ is never used empty.
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
    }
    // remove_all deletes the symbolic links the cases make without following them, and the link
    // targets also sit inside root_.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// What another user (or a careless mode) leaves where our files go is
// refused; what is ours and closed to writers is used. As root, "another
// user" is made by handing the directory to nobody.
TEST_F(OwnDirectoryTest, RefusesWhatOthersCanWriteInto) {
    // closedTo holds the mode bits the directory must not grant: 022 forbids writing by group and
    // others, while 077 forbids them any access, which is why 0755 passes with 022 but is refused
    // with 077.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        mode_t closedTo;
        const char* problem;  // part of the reason; "" when it is accepted
    };
    // Returns a maker that creates the directory and then sets its mode with chmod, so the mode is
    // exact and not narrowed by the umask.
    const auto directory = [](mode_t mode) {
        return [mode](const fs::path& path) {
            fs::create_directory(path);
            ::chmod(path.c_str(), mode);
        };
    };
    const Case cases[] = {
        {"private", directory(0700), 022, ""},
        {"readable by others", directory(0755), 022, ""},
        {"world-writable", directory(0777), 022, "open to other users (mode 0777)"},
        {"group-writable", directory(0770), 022, "chmod go-w"},
        {"sticky and world-writable", directory(01777), 022, "open to other users"},
        {"readable by others, for the runtime directory", directory(0755), 077, "chmod 0700"},
        {"a link to a private directory",
         [](const fs::path& path) {
             // The target sits beside the link and is itself private, so only the link can be the
             // reason for refusal.
             fs::create_directory(path.string() + "-target");
             ::chmod((path.string() + "-target").c_str(), 0700);
             fs::create_directory_symlink(path.string() + "-target", path);
         },
         022, "is a symbolic link"},
        {"a dangling link",
         [](const fs::path& path) { fs::create_symlink("/nonexistent/x", path); }, 022,
         "is a symbolic link"},
        {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }, 022,
         "not a directory"},
        {"another user's",
         [](const fs::path& path) {
             fs::create_directory(path);
             ::chmod(path.c_str(), 0700);
             // Only root can give a directory to another owner; for anyone else the directory
             // stays the caller's and the loop checks / instead.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             }
         },
         022, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root_ / c.name;
        c.make(path);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) {
            // An ordinary user cannot give a directory away; the root
            // directory is another user's for them.
            EXPECT_NE(existingDirectoryProblem("/")->find(c.problem), std::string::npos);
            continue;
        }
        // The inspecting call runs first, so the creating call meets the directory exactly as the
        // maker left it.
        const auto existing = existingDirectoryProblem(path.string(), c.closedTo);
        const auto made = ownDirectoryProblem(path.string(), c.closedTo);
        // An empty problem marks a case that must pass; the streamed message is built only when
        // the expectation fails, that is, when a problem is present to print.
        if (*c.problem == '\0') {
            EXPECT_FALSE(existing) << *existing;
            EXPECT_FALSE(made) << *made;
        } else {
            ASSERT_TRUE(existing);
            EXPECT_NE(existing->find(c.problem), std::string::npos) << *existing;
            // The reason must also name the path, so the user knows which directory to fix.
            EXPECT_NE(existing->find(path.string()), std::string::npos) << *existing;
            // On an existing directory the creating call must refuse with the very same text as
            // the inspecting one.
            EXPECT_EQ(made, existing);
        }
    }
}

// Neither the state directory nor the moletrail directory below it exists before the calls.
TEST_F(OwnDirectoryTest, MissingDirectoriesAreMadePrivate) {
    const fs::path path = root_ / "state" / "moletrail";
    EXPECT_FALSE(existingDirectoryProblem(path.string()));
    EXPECT_FALSE(fs::exists(path));  // looking makes nothing
    // Creating must succeed and make both the missing parent and the leaf.
    EXPECT_FALSE(ownDirectoryProblem(path.string()));
    for (const fs::path& made : {root_ / "state", path}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link cannot pass for a directory.
        ASSERT_EQ(::lstat(made.c_str(), &info), 0);
        // The 07777 mask keeps the setuid, setgid and sticky bits too, so only exactly 0700
        // passes, whatever the umask is.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

TEST_F(OwnDirectoryTest, TheProgramsDirectoriesAreLookedAt) {
    // Absent variables are saved as nullopt, so they can be unset again rather than set to an
    // empty value.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const char* value = std::getenv(variable);
        saved[variable] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // Each round makes one more moletrail directory; the other variables point at paths under
    // root_ that are either missing or left private by an earlier round, and neither may count as
    // a problem.
    for (const char* variable : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        SCOPED_TRACE(variable);
        const fs::path home = root_ / variable;
        fs::create_directories(home / "moletrail");
        for (const char* other : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            ::setenv(other, (root_ / other).c_str(), 1);
        }
        ::chmod((home / "moletrail").c_str(), 0700);
        // A private directory gives no problem; once it is opened to everyone, the problem must
        // name that exact directory, which shows the variable is honoured.
        EXPECT_FALSE(ownDirectoriesProblem());
        ::chmod((home / "moletrail").c_str(), 0777);
        const auto problem = ownDirectoriesProblem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find((home / "moletrail").string()), std::string::npos);
        ::chmod((home / "moletrail").c_str(), 0700);
    }
    // Restores each variable as it was, unsetting those that were absent, so later tests see the
    // original environment.
    for (const auto& [variable, value] : saved) {
        value ? ::setenv(variable.c_str(), value->c_str(), 1) : ::unsetenv(variable.c_str());
    }
}

}  // namespace
}  // namespace moletrail
