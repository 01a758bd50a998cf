#include "platform/desktop/desktop_services.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// The module's entry points (gio_desktop_module.cpp).
using Start = int (*)(int resumeFd);
using Notify = void (*)(const char* summary, const char* body);
constexpr int kWatchesSleep = 1;
constexpr int kNotifies = 2;

bool busMayBeThere() {
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(variable); value && *value) return true;
    }
    struct stat info {};
    if (::stat("/run/dbus/system_bus_socket", &info) == 0) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0;
}

class ModuleServices final : public DesktopServices {
  public:
    ModuleServices(int pipe[2], Start start, Notify sendNotice)
        : readEnd_(pipe[0]), writeEnd_(pipe[1]), features_(start(pipe[1])), notify_(sendNotice) {}
    ~ModuleServices() override {
        // The module's thread may still write: the writing end stays open.
        ::close(readEnd_);
    }
    bool watchesSleep() const override { return features_ & kWatchesSleep; }
    int resumeFd() const override { return readEnd_; }
    void takeResume() override {
        char bytes[64];
        while (::read(readEnd_, bytes, sizeof bytes) > 0) {
        }
    }
    bool notifies() const override { return features_ & kNotifies; }
    void notify(const std::string& summary, const std::string& body) override {
        if (notifies()) notify_(summary.c_str(), body.c_str());
    }

  private:
    int readEnd_;
    [[maybe_unused]] int writeEnd_;
    int features_;
    Notify notify_;
};

}  // namespace

std::unique_ptr<DesktopServices> DesktopServices::connect() {
    if (!busMayBeThere()) return nullptr;
    const auto module = findModule("moletrail-desktop.so");
    if (!module) {
        logLine("The desktop module moletrail-desktop.so is missing; no notifications");
        return nullptr;
    }
    // Kept loaded for the life of the process: its thread runs in it.
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logLine(std::string("The desktop module cannot be loaded: ") + ::dlerror());
        return nullptr;
    }
    auto start = reinterpret_cast<Start>(::dlsym(handle, "moletrail_desktop_start"));
    auto notify = reinterpret_cast<Notify>(::dlsym(handle, "moletrail_desktop_notify"));
    int pipe[2];
    if (!start || !notify || ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    return std::make_unique<ModuleServices>(pipe, start, notify);
}

}  // namespace moletrail
