// Test support: a fresh home directory for one test, set as HOME while the
// object lives and removed with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/model/uuid.h"

namespace moletrail::testing_support {

class TemporaryHome {
  public:
    explicit TemporaryHome(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + newUUIDString())) {
        std::filesystem::create_directories(path_);
        if (const char* old = std::getenv("HOME")) oldHome_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        ::setenv("HOME", oldHome_.c_str(), 1);
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::string oldHome_;
};

}  // namespace moletrail::testing_support
