// Whether a passphrase opens an imported key, asked of the OpenSSH key tool.

#include "keys/qm_ssh_private_key.h"
#include "platform/crypto/secure_buffer.h"
#include "platform/model/utf8.h"
#include "platform/model/uuid.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"
#include "platform/system/process.h"

namespace moletrail {

namespace {

constexpr const char* kKeyTool = "/usr/bin/ssh-keygen";
// The program the key tool runs to ask for the passphrase; it answers with
// the value of kPassphraseVariable from its environment.
constexpr const char* kKeyAskpass = "moletrail-key-askpass";
constexpr const char* kPassphraseVariable = "MOLETRAIL_KEY_PASSPHRASE";

}  // namespace

bool isTestablePassphrase(std::string_view passphrase) {
    return passphrase.size() < kMaxTestablePassphraseSize;
}

namespace {}  // namespace

std::vector<std::string> QMSSHPrivateKey::_taskArgsWithPassphrase(
    std::optional<std::string_view>) const {
    return {"-y", "-f", absolutePath()};
}

std::map<std::string, std::string> QMSSHPrivateKey::_taskEnv() const {
    std::map<std::string, std::string> environment{
        {"HOME", homeDirectory()}, {"DISPLAY", ":9999"}, {"INTERACTION", "1"}};
    for (auto& [name, value] : currentEnvironment()) environment[name] = std::move(value);
    return environment;
}

int QMSSHPrivateKey::testWithPassphrase(std::optional<std::string_view> passphrase) const {
    if (passphrase && !isTestablePassphrase(*passphrase)) {
        logLine("A passphrase of " + std::to_string(kMaxTestablePassphraseSize) +
                " bytes or more cannot reach the key tool through an askpass program");
        return 3;
    }
    if (!hasValidKeyName()) return 2;
    // Only the helper we ship, found by its absolute path: a program of that
    // name found elsewhere would be handed the passphrase.
    const auto askpass = findModule(kKeyAskpass);
    if (!askpass) {
        logLine(std::string("The passphrase test needs ") + kKeyAskpass +
                " beside the program; it is missing");
        return 3;
    }
    std::string secret =
        passphrase && !passphrase->empty() ? std::string(*passphrase) : newUUIDString();
    const WipeOnExit wipeSecret(secret);
    ChildOptions tool;
    tool.program = kKeyTool;
    tool.arguments = _taskArgsWithPassphrase(passphrase);
    tool.environment = _taskEnv();
    tool.environment["SSH_ASKPASS"] = *askpass;
    tool.environment["SSH_ASKPASS_REQUIRE"] = "force";
    tool.environment[kPassphraseVariable] = secret;
    // A session of its own: the key tool can never ask on our terminal.
    tool.ownSession = true;
    tool.captureOutput = true;
    const ChildRun run = runChild(tool);
    std::string& kept = tool.environment[kPassphraseVariable];
    wipeMemory(kept.data(), kept.size());

    if (!run.started) return 3;
    if (run.exitStatus == 0) return 0;
    const std::string_view output = isValidUtf8(run.output) ? run.output : std::string_view();
    if (output.find("No such file or directory") != std::string_view::npos) return 2;
    if (output.find("load failed") != std::string_view::npos ||
        output.find("incorrect passphrase supplied to decrypt private key") !=
            std::string_view::npos) {
        return 1;
    }
    return 3;
}

}  // namespace moletrail
