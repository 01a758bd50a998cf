// Child processes: starting programs with an environment of our choosing,
// waiting for them, and the current environment.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/descriptor.h"

namespace moletrail {

using Environment = std::map<std::string, std::string>;

// The running process's environment.
Environment currentEnvironment();

struct ChildOptions {
    std::string program;                 // a path, or a name looked up in PATH
    std::vector<std::string> arguments;  // after the program's own name
    Environment environment;             // the child's whole environment
    bool ownSession = false;             // detached from our terminal
    bool captureOutput = false;          // standard output and error into one pipe
    std::string outputFile;              // standard output and error appended to it
    // SIGTERM to the child when this process ends, however it ends (even by
    // SIGKILL), so that no child is left behind holding what it opened.
    bool endWithParent = false;
    // Standard input from this descriptor; the null device when it is -1.
    int standardInput = -1;
};

struct Child {
    pid_t pid = 0;
    Descriptor output;  // the pipe's reading end when output is captured
};
std::optional<Child> startChild(const ChildOptions& options);

// The exit status (-1 for a signal); none while still running.
std::optional<int> exitStatusIfEnded(pid_t pid);
int waitForExit(pid_t pid);
// Asks the child to end (SIGTERM), and makes it (SIGKILL) when it has not
// within `graceMs`; waits for it.
void endChild(pid_t pid, int graceMs = 3000);

// Whether the running process `pid` is `ancestor` or descends from it, by
// the chain of parents in /proc.
bool descendsFrom(pid_t pid, pid_t ancestor);

// The parent of this process while it runs the program `name` (the kernel's
// short name of it): `ended` becomes readable when the parent ends.
struct ParentProcess {
    pid_t pid = 0;
    Descriptor ended;
};
std::optional<ParentProcess> parentProcessNamed(const std::string& name);
// Asks the parent to end (SIGTERM), makes it (SIGKILL) when it has not within
// `graceMs`, and returns once it has ended.
void endParent(const ParentProcess& parent, int graceMs = 2000);

struct ChildRun {
    bool started = false;
    int exitStatus = -1;
    std::string output;
};
// Starts the child with its output captured, reads the output to the end
// and waits for it. `input` (at most 4 KiB, what any pipe holds) is its
// standard input: the way a secret reaches a child, never its arguments.
ChildRun runChild(const ChildOptions& options, std::string_view input = {});

}  // namespace moletrail
