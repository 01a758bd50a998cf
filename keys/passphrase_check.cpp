// Whether a passphrase opens an imported key, asked of the OpenSSH key tool.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "keys/qm_ssh_private_key.h"
#include "platform/home.h"
#include "platform/module_path.h"
#include "platform/secure_buffer.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

extern char** environ;

namespace moletrail {

namespace {

constexpr const char* kKeyTool = "/usr/bin/ssh-keygen";
// The program the key tool runs to ask for the passphrase; it answers with
// the value of kPassphraseVariable from its environment.
constexpr const char* kKeyAskpass = "moletrail-key-askpass";
constexpr const char* kPassphraseVariable = "MOLETRAIL_KEY_PASSPHRASE";

struct ToolRun {
    bool started = false;
    int status = -1;
    std::string output;
};

// Runs the key tool with standard input on the null device and standard
// output and error on one pipe; returns its exit status and output.
ToolRun runKeyTool(const std::vector<std::string>& args,
                   const std::vector<std::string>& environment) {
    ToolRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv{const_cast<char*>(kKeyTool)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the key tool can never ask on our terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    run.started =
        ::posix_spawn(&pid, kKeyTool, &actions, &attributes, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (run.started) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFds[0]);
    return run;
}

}  // namespace

std::vector<std::string> QMSSHPrivateKey::_taskArgsWithPassphrase(
    std::optional<std::string_view>) const {
    return {"-y", "-f", absolutePath()};
}

std::map<std::string, std::string> QMSSHPrivateKey::_taskEnv() const {
    std::map<std::string, std::string> environment{
        {"HOME", homeDirectory()}, {"DISPLAY", ":9999"}, {"INTERACTION", "1"}};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return environment;
}

int QMSSHPrivateKey::testWithPassphrase(std::optional<std::string_view> passphrase) const {
    std::string secret =
        passphrase && !passphrase->empty() ? std::string(*passphrase) : newUUIDString();
    const WipeOnExit wipeSecret(secret);
    std::map<std::string, std::string> environment = _taskEnv();
    environment["SSH_ASKPASS"] = findModule(kKeyAskpass).value_or(kKeyAskpass);
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    environment[kPassphraseVariable] = secret;
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    const ToolRun run = runKeyTool(_taskArgsWithPassphrase(passphrase), entries);
    for (std::string& entry : entries) wipeMemory(entry.data(), entry.size());
    wipeMemory(environment[kPassphraseVariable].data(), secret.size());

    if (!run.started) return 3;
    if (run.status == 0) return 0;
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
