/*
 * Checks writePrivateFile against each kind of thing that may already stand at the path, one table
 * row per kind, all inside a fresh mkdtemp directory. Each row rewrites a separate target file,
 * builds its case at the path and calls writePrivateFile. It then checks the result, the new
 * content and mode, and that neither the target nor /nonexistent was touched. Finally it removes
 * the path before the next row.
 */
#include "platform/system/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace moletrail {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What stands at the path decides: a regular file is written whole (a
// longer old content cut), anything else is refused without being followed,
// waited on or changed.
TEST(WritePrivateFileTest, WritesRegularFilesOnly) {
    char name[] = "/tmp/private-file-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    const fs::path root = name;
    const fs::path target = root / "target";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool written;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"an empty file", [](const fs::path& p) { std::ofstream(p).flush(); }, true},
        {"a longer file", [](const fs::path& p) { std::ofstream(p) << "a much longer question"; },
         true},
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }, false},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p); },
         false},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, false},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(target) << "the link's target";
        const fs::path path = root / "lock";
        c.make(path);
        // symlink_status does not follow links, so a dangling link counts as there; the 0600 mode
        // is required only of a file that writePrivateFile itself created.
        const bool wasThere = fs::exists(fs::symlink_status(path));
        EXPECT_EQ(writePrivateFile(path.string(), "question"), c.written);
        if (c.written) {
            EXPECT_EQ(contentOf(path), "question");
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            if (!wasThere) {
                EXPECT_EQ(info.st_mode & 0777, 0600u);
            }
        }
        // Both link cases lead away from the written path, so an unchanged target and a still
        // missing /nonexistent show that nothing was written through a link.
        EXPECT_EQ(contentOf(target), "the link's target");
        EXPECT_FALSE(fs::exists("/nonexistent"));
        fs::remove_all(path);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace moletrail
