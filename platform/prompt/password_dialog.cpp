#include "platform/prompt/password_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/crypto/secure_buffer.h"
#include "platform/prompt/dialog_module.h"
#include "platform/prompt/display_probe.h"
#include "platform/prompt/terminal.h"
#include "platform/system/descriptor.h"
#include "platform/system/fd_io.h"
#include "platform/system/log.h"
#include "platform/system/module_path.h"

namespace moletrail {

namespace {

// Whether a display is named and answers; a silent one is logged, since the
// user would otherwise wonder why no dialog came.
bool displayAnswers() {
    std::string described;
    switch (probeDisplay(kDisplayAnswerBound, described)) {
        case DisplayProbe::kAnswers:
            return true;
        case DisplayProbe::kSilent:
            logWarning("The display (" + described + ") does not answer; no dialog is shown");
            return false;
        case DisplayProbe::kNone:
            if (!described.empty()) {
                logWarning("Cannot connect to the display (" + described + "); no dialog is shown");
            }
            return false;
    }
    return false;
}

// Shows the GTK dialog through the module; false when the module or the
// display is not available.
bool showGtkDialog(const PasswordDialogRequest& request, PasswordDialogResponse& response) {
    std::string problem;
    const auto* module = loadModule<DialogModule>(problem);
    if (!module) {
        logWarning("No dialog: " + problem);
        return false;
    }
    if (request.shown) request.shown();
    if (module->show(&request, &response)) return true;
    logWarning("GTK cannot open the display; no dialog is shown");
    return false;
}

// Waits until the terminal has input; false when an abort descriptor fired
// first.
bool waitForInput(int fd, const std::vector<int>& abortFds) {
    std::vector<pollfd> watched{{fd, POLLIN, 0}};
    for (const int abort : abortFds) watched.push_back({abort, POLLIN, 0});
    while (true) {
        const int ready = ::poll(watched.data(), watched.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // the read below sees the failure
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents != 0) return false;
        }
        return true;
    }
}

// One line from the terminal, without its line end; none at end of input
// (`aborted` set when an abort descriptor fired).
std::optional<std::string> readLine(int fd, const std::vector<int>& abortFds = {},
                                    bool* aborted = nullptr) {
    std::string line;
    line.reserve(1024);  // no reallocation leaves a copy of the typed text behind
    char c;
    while (true) {
        if (!waitForInput(fd, abortFds)) {
            wipeMemory(line.data(), line.size());
            if (aborted) *aborted = true;
            return std::nullopt;
        }
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            wipeMemory(line.data(), line.size());
            return std::nullopt;
        }
        if (c == '\n' || c == '\r') return line;
        line += c;
    }
}

// The controlling terminal; an empty descriptor when there is none.
Descriptor openTerminal() {
    return Descriptor(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
}

// Asks QUESTION [y/N]; true for an answer starting with y or Y.
bool askYes(int terminal, const std::string& question) {
    writeAll(terminal, question + " [y/N] ");
    const auto answer = readLine(terminal);
    return answer && !answer->empty() && (answer->front() == 'y' || answer->front() == 'Y');
}

}  // namespace

PasswordDialogResponse askOnTerminal(const PasswordDialogRequest& request, int terminal) {
    PasswordDialogResponse response;
    response.onTerminal = true;
    if (request.shown) request.shown();
    const std::string note = request.note.empty() ? "" : request.note + "\n";
    writeAll(terminal, request.header + "\n" + note + request.message + "\n> ");
    std::optional<std::string> text;
    bool aborted = false;
    {
        const EchoOff quiet(terminal, true);
        text = readLine(terminal, request.abortFds, &aborted);
    }
    if (!text) {
        writeAll(terminal, "\n");
        if (aborted) {
            response.status = kDialogAborted;
        } else {
            response.cancelled = true;
        }
        return response;
    }
    response.text = std::move(*text);
    if (request.rememberOnTerminal) {
        response.checkBoxTicked = askYes(terminal, request.checkBoxTitle + "?");
    }
    return response;
}

bool askYesOnTerminal(const std::string& question) {
    const Descriptor terminal = openTerminal();
    return terminal && askYes(terminal.get(), question);
}

bool dialogCanBeShown(bool terminalCounts, std::chrono::milliseconds bound) {
    std::string described;
    if (probeDisplay(bound, described) == DisplayProbe::kAnswers) return true;
    return terminalCounts && openTerminal();
}

PasswordDialogResponse showPasswordDialog(const PasswordDialogRequest& request) {
    PasswordDialogResponse response;
    if (displayAnswers() && showGtkDialog(request, response)) return response;
    const Descriptor terminal = openTerminal();
    if (!terminal) {
        response.status = kDialogUnavailable;
        return response;
    }
    return askOnTerminal(request, terminal.get());
}

}  // namespace moletrail
