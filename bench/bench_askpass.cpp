// Whole askpass-helper processes, each path against three floors, in one
// run: answering a password from the file keychain and answering a
// "(yes/no)" question, against
//   - the reference, a process that only performs the hand-over's two key
//     derivations through OpenSSL's PKCS5_PBKDF2_HMAC;
//   - an empty C program, the cost of starting any program;
//   - with --baseline DIR, the askpass-helper (and its moletrail-askpass.so)
//     of another build, such as the one last measured, asked the same.
// Also answering from the Secret Service (when one answers on the session
// bus) and the crypto probes, one per candidate library, each doing the
// password path's work. Every round runs each case once, in a shuffled
// order; each ratio is the median over the rounds of the two cases' times in
// the same round, so a machine whose speed drifts during the run shifts both
// alike.
//   bench_askpass [RUNS] [--baseline DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "credentials/qm_ssh_auth_helper.h"
#include "platform/keychain/file_keychain.h"
#include "platform/system/module_path.h"
#include "profiles/qm_proxy.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program in its own session (so it can never reach a terminal) with
// the given environment; returns the wall time in milliseconds.
double timedRun(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
        std::perror(program.c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", program.c_str());
        std::exit(1);
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median over the rounds of a's time divided by b's.
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace moletrail;
    int runs = 60;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else if (std::atoi(arg.c_str()) > 0) {
            runs = std::atoi(arg.c_str());
        } else {
            std::fprintf(stderr, "usage: bench_askpass [RUNS] [--baseline DIR]\n");
            return 2;
        }
    }
    if (!baseline.empty() && !std::filesystem::exists(baseline + "/askpass-helper")) {
        std::fprintf(stderr, "%s/askpass-helper does not exist\n", baseline.c_str());
        return 2;
    }
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("bench-askpass-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    const std::string keychainPath = (home / "keychain.plist").string();

    QMProxy proxy;
    proxy.setSsh_host("ssh.example.org");
    proxy.setSsh_port(22);
    proxy.setSsh_user("alice");
    FileKeychain keychain(keychainPath);
    QMSSHAuthHelper::initWithServer("ssh.example.org", 22, "alice", std::nullopt, keychain)
        ->setPassword("stored password");
    const std::string sealed = QMProxy::encryptServerInfo(proxy);

    const std::string directory = executableDirectory();
    const std::string askpass = directory + "/askpass-helper";
    const std::vector<std::string> fileEnvironment = {
        "HOME=" + home.string(), "MOLETRAIL_KEYCHAIN=file:" + keychainPath,
        "MOLETRAIL_SERVER_INFO=" + sealed, "MOLETRAIL_USER_HOME=" + home.string(),
        "PATH=/usr/bin:/bin"};
    const std::string lock = (home / ".moletrail_askpass_lock").string();
    const std::string passwordPrompt = "alice@ssh.example.org's password: ";

    const std::string yesNoPrompt = "Are you sure you want to continue connecting (yes/no)? ";

    struct Case {
        std::string name;
        std::string program;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::vector<double> times;
        int baselineOf = -1;  // the case of the baseline build asked the same
    };
    std::vector<Case> cases = {
        {"reference: two PKCS5_PBKDF2_HMAC derivations",
         directory + "/reference_derivations",
         {},
         {"PATH=/usr/bin:/bin"},
         {}},
        {"empty C program", directory + "/empty_program", {}, {"PATH=/usr/bin:/bin"}, {}},
        {"askpass-helper, password from the file keychain",
         askpass,
         {passwordPrompt},
         fileEnvironment,
         {}},
        {"askpass-helper, a (yes/no) question", askpass, {yesNoPrompt}, fileEnvironment, {}},
    };
    constexpr std::size_t kReference = 0, kEmpty = 1, kPassword = 2, kYesNo = 3;
    if (!baseline.empty()) {
        const std::string other = baseline + "/askpass-helper";
        cases.push_back({"baseline: password from the file keychain",
                         other,
                         {passwordPrompt},
                         fileEnvironment,
                         {}});
        cases[kPassword].baselineOf = static_cast<int>(cases.size() - 1);
        cases.push_back(
            {"baseline: a (yes/no) question", other, {yesNoPrompt}, fileEnvironment, {}});
        cases[kYesNo].baselineOf = static_cast<int>(cases.size() - 1);
    }
    // The Secret Service case, when one answers (scripts/with-test-services).
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        auto service = openKeychain(std::string_view("secret-service"));
        if (service) {
            QMSSHAuthHelper::initWithServer("ssh.example.org", 22, "alice", std::nullopt, *service)
                ->setPassword("stored password");
            std::vector<std::string> environment = fileEnvironment;
            environment[1] = "MOLETRAIL_KEYCHAIN=secret-service";
            environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
            cases.push_back({"askpass-helper, password from the Secret Service",
                             askpass,
                             {passwordPrompt},
                             environment,
                             {}});
        }
    }
    for (const char* probe : {"probe_openssl_evp", "probe_openssl_lowlevel", "probe_nettle"}) {
        cases.push_back({std::string("crypto probe: ") + probe,
                         directory + "/" + probe,
                         {},
                         {"PATH=/usr/bin:/bin"},
                         {}});
    }

    // Each round runs the cases in an order of its own: a case always run
    // after the same one measured 2-3 % apart from an identical one.
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 shuffler(20261213);
    for (int i = 0; i < runs; ++i) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const std::size_t index : order) {
            Case& c = cases[index];
            std::filesystem::remove(lock);  // as the starter of ssh does
            c.times.push_back(timedRun(c.program, c.args, c.environment));
        }
    }
    std::printf("%d rounds; time: median; ratios: median over the rounds of the two times\n", runs);
    if (!baseline.empty()) std::printf("baseline: %s\n", baseline.c_str());
    std::printf("  %-50s %8s %10s %8s %9s\n", "", "ms", "/reference", "/empty C", "/baseline");
    for (const Case& c : cases) {
        std::printf("  %-50s %8.2f %10.3f %8.3f", c.name.c_str(), median(c.times),
                    medianRatio(c.times, cases[kReference].times),
                    medianRatio(c.times, cases[kEmpty].times));
        if (c.baselineOf >= 0) {
            std::printf(" %9.3f", medianRatio(c.times, cases[c.baselineOf].times));
        }
        std::printf("\n");
    }
    std::filesystem::remove_all(home);
    return 0;
}
