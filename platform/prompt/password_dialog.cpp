#include "platform/prompt/password_dialog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/crypto/secure_buffer.h"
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
    const auto module = findModule("moletrail-gtk-dialog.so");
    if (!module) return false;
    void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logWarning(std::string("Cannot load the dialog module: ") + ::dlerror());
        return false;
    }
    using Show = bool (*)(const PasswordDialogRequest*, PasswordDialogResponse*);
    auto show = reinterpret_cast<Show>(::dlsym(handle, "moletrail_show_gtk_password_dialog"));
    if (show && show(&request, &response)) return true;
    logWarning("GTK cannot open the display; no dialog is shown");
    return false;
}

// One line from the terminal, without its line end; none at end of input.
std::optional<std::string> readLine(int fd) {
    std::string line;
    line.reserve(1024);  // no reallocation leaves a copy of the typed text behind
    char c;
    while (true) {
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

}  // namespace

PasswordDialogResponse askOnTerminal(const PasswordDialogRequest& request, int terminal) {
    PasswordDialogResponse response;
    writeAll(terminal, request.header + "\n" + request.message + "\n> ");
    std::optional<std::string> text;
    {
        const EchoOff quiet(terminal, true);
        text = readLine(terminal);
    }
    if (!text) {
        writeAll(terminal, "\n");
        response.cancelled = true;
        return response;
    }
    response.text = std::move(*text);
    writeAll(terminal, request.checkBoxTitle + "? [y/N] ");
    const auto remember = readLine(terminal);
    response.checkBoxTicked =
        remember && !remember->empty() && (remember->front() == 'y' || remember->front() == 'Y');
    return response;
}

PasswordDialogResponse showPasswordDialog(const PasswordDialogRequest& request) {
    PasswordDialogResponse response;
    if (displayAnswers() && showGtkDialog(request, response)) return response;
    const Descriptor terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!terminal) {
        response.status = kDialogUnavailable;
        return response;
    }
    return askOnTerminal(request, terminal.get());
}

}  // namespace moletrail
