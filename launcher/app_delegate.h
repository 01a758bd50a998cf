// login-launcher's application delegate: at the end of launching, start the
// main application unless it is already running, then quit.
#pragma once

#include <string>

namespace moletrail {

inline constexpr const char* kMainApplicationIdentifier = "com.quillmoor.moletrail";
// From .../M.app/Contents/Library/LoginItems/L.app up to M.app.
inline constexpr int kComponentsUpToMainBundle = 4;

class AppDelegate {
  public:
    // `ownBundlePath`: the launcher's own bundle (mainBundlePath() in the
    // program; tests place it where they need it).
    explicit AppDelegate(std::string ownBundlePath) : ownBundlePath_(std::move(ownBundlePath)) {}

    void applicationDidFinishLaunching();

    // Set once the delegate is done; the program then ends.
    bool terminationRequested() const { return terminationRequested_; }

  private:
    std::string ownBundlePath_;
    bool terminationRequested_ = false;
};

}  // namespace moletrail
