// The main application's control requests: any line gives one answer line
// that is valid JSON, and only a well-formed request reaches the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/control_protocol.h"

namespace {

class Target : public moletrail::app::ControlTarget {
  public:
    const moletrail::app::TunnelStatus& status() const override { return status_; }
    std::vector<moletrail::app::TunnelStatus> tunnels() const override { return {status_}; }
    std::optional<std::string> up(const std::vector<std::string>& ids) override {
        return refusal(ids);
    }
    std::optional<std::string> down(const std::vector<std::string>& ids) override {
        return refusal(ids);
    }
    std::optional<std::string> reconnect(const std::vector<std::string>& ids) override {
        return refusal(ids);
    }
    // Named profiles come back in the refusal: any bytes there too.
    static std::optional<std::string> refusal(const std::vector<std::string>& ids) {
        if (ids.empty()) return std::nullopt;
        return "no profile " + ids.front();
    }
    void quit() override {}
    void useActivatedProfile() override {}
    void wake() override {}
    void settingsChanged() override {}
    void secretChanged() override {}
    moletrail::app::TunnelStatus status_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target target;
    const std::string line(reinterpret_cast<const char*>(data), size);
    target.status_.message = line;  // any bytes in the answer too
    const std::string answer = moletrail::app::answerRequest(line, target, 1);
    if (answer.find('\n') != std::string::npos) std::abort();
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("ok")) std::abort();
    return 0;
}
