#include "platform/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"
#include "platform/system/files.h"

extern char** environ;

namespace moletrail {

namespace {

// Null-terminated pointer arrays for posix_spawn, valid while `strings` lives.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Environment currentEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return environment;
}

namespace {

// What a pipe holds at the least: one page, even for a user who went over
// the pipe buffer limits.
constexpr std::size_t kPipeCapacity = 4096;

// fork and exec, for what posix_spawn cannot set up: the parent-death
// signal. An exec failure comes back through a close-on-exec pipe.
std::optional<pid_t> forkChild(const ChildOptions& options, char* const* argv, char* const* envp,
                               int outputFd) {
    auto report = openPipe();
    if (!report) return std::nullopt;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int input =
            options.standardInput >= 0 ? options.standardInput : ::open("/dev/null", O_RDONLY);
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        if (outputFd < 0 && !options.outputFile.empty()) {
            outputFd = ::open(options.outputFile.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        }
        if (outputFd >= 0) {
            ::dup2(outputFd, STDOUT_FILENO);
            ::dup2(outputFd, STDERR_FILENO);
        }
        if (options.ownSession) ::setsid();
        // A program starts with every signal open and at its default, even
        // when the parent blocks some to read them from a descriptor.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the parent already ended
        ::execvpe(options.program.c_str(), argv, envp);
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report->writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    report->writeEnd.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report->readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == sizeof error) {
        ::waitpid(pid, nullptr, 0);
        errno = error;
        return std::nullopt;
    }
    return pid;
}

// posix_spawn, for everything else: no copy of our address space to make.
std::optional<pid_t> spawnChild(const ChildOptions& options, char* const* argv, char* const* envp,
                                int outputFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.standardInput >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.standardInput, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    } else if (!options.outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                (options.ownSession ? POSIX_SPAWN_SETSID : 0)));
    pid_t pid = 0;
    const int error =
        ::posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::optional<Child> startChild(const ChildOptions& options) {
    std::vector<std::string> argvStrings{options.program};
    argvStrings.insert(argvStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : options.environment) envStrings.push_back(name + "=" + value);
    const auto argv = pointers(argvStrings);
    const auto envp = pointers(envStrings);

    std::optional<Pipe> capture;
    if (options.captureOutput && !(capture = openPipe())) return std::nullopt;
    const int outputFd = capture ? capture->writeEnd.get() : -1;
    const auto pid = options.endWithParent
                         ? forkChild(options, argv.data(), envp.data(), outputFd)
                         : spawnChild(options, argv.data(), envp.data(), outputFd);
    for (auto& argument : envStrings) {  // the environment may carry a secret
        std::fill(argument.begin(), argument.end(), '\0');
    }
    if (!pid) return std::nullopt;
    Child child;
    child.pid = *pid;
    if (capture) child.output = std::move(capture->readEnd);
    return child;
}

std::optional<int> exitStatusIfEnded(pid_t pid) {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended != pid) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void endChild(pid_t pid, int graceMs) {
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < graceMs; waited += 20) {
        if (exitStatusIfEnded(pid)) return;
        ::usleep(20 * 1000);
    }
    ::kill(pid, SIGKILL);
    waitForExit(pid);
}

ChildRun runChild(const ChildOptions& options, std::string_view input) {
    ChildRun run;
    if (!options.captureOutput || input.size() > kPipeCapacity) return run;
    // The input fits the pipe: written whole before the child starts, and the
    // writing end closed, so the child reads it and then the end.
    auto pipe = openPipe();
    if (!pipe || !writeAll(pipe->writeEnd.get(), input)) return run;
    pipe->writeEnd.reset();
    ChildOptions withInput = options;
    withInput.standardInput = pipe->readEnd.get();
    const auto child = startChild(withInput);
    pipe->readEnd.reset();
    if (!child) return run;
    run.started = true;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->output.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    run.exitStatus = waitForExit(child->pid);
    return run;
}

namespace {

// The parent of a running process, from /proc/PID/stat ("PID (NAME) STATE
// PPID ..."; the name may hold spaces and parentheses); none when it is gone.
std::optional<pid_t> parentOf(pid_t pid) {
    const auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat || stat->status != ReadStatus::kRead) return std::nullopt;
    const std::string text(stat->bytes.begin(), stat->bytes.end());
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    int parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2) {
        return std::nullopt;
    }
    return parent;
}

}  // namespace

bool descendsFrom(pid_t pid, pid_t ancestor) {
    // Deeper than any ssh, ProxyJump and askpass-helper nesting: a chain
    // longer than this is not one of ours.
    constexpr int kMaxDepth = 32;
    for (int step = 0; step < kMaxDepth && pid > 1; ++step) {
        if (pid == ancestor) return true;
        const auto parent = parentOf(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

std::optional<ParentProcess> parentProcessNamed(const std::string& name) {
    const pid_t pid = ::getppid();
    if (pid <= 1) return std::nullopt;
    // Opened before the name is read: a parent that ends in between cannot
    // hand its number to another process unnoticed.
    Descriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!ended) return std::nullopt;
    const auto comm = readWholeFile("/proc/" + std::to_string(pid) + "/comm", 64);
    if (!comm || comm->status != ReadStatus::kRead) return std::nullopt;
    std::string shortName(comm->bytes.begin(), comm->bytes.end());
    while (!shortName.empty() && shortName.back() == '\n') shortName.pop_back();
    if (shortName != name || ::getppid() != pid) return std::nullopt;
    return ParentProcess{pid, std::move(ended)};
}

void endParent(const ParentProcess& parent, int graceMs) {
    const auto signal = [&](int number) {
        ::syscall(SYS_pidfd_send_signal, parent.ended.get(), number, nullptr, 0);
    };
    const auto ended = [&](int ms) {
        pollfd watched{parent.ended.get(), POLLIN, 0};
        return ::poll(&watched, 1, ms) == 1;
    };
    signal(SIGTERM);
    if (ended(graceMs)) return;
    signal(SIGKILL);
    ended(graceMs);
}

}  // namespace moletrail
