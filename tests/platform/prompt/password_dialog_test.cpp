/*
 * Tests shortenLongWords and the password prompt. The terminal form runs against a socket pair
 * that plays the terminal, with checks on what is shown, the answer, the box and cancellation at
 * end of input. showPasswordDialog runs in forked children placed in a new session, so they have
 * no controlling terminal. With no display, or with X11 or Wayland servers that accept and never
 * answer, it must return kDialogUnavailable, which each child reports through its exit status.
 */
#include "platform/prompt/password_dialog.h"
#include "platform/prompt/long_words.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace moletrail {
namespace {

// Builds a request from the given header, message and check-box title, leaving the other fields at
// their defaults.
PasswordDialogRequest request(std::string header, std::string message, std::string box) {
    PasswordDialogRequest made;
    made.header = std::move(header);
    made.message = std::move(message);
    made.checkBoxTitle = std::move(box);
    return made;
}

// The terminal form, with a socket pair standing in for the terminal: what
// it shows, and how answers, the box and end of input come back.
PasswordDialogResponse askWithInput(const std::string& input, std::string& shown) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // All input is written before the prompt runs. Shutting the write side then makes end of input
    // visible once that input is read, which the cancel case needs.
    EXPECT_EQ(::write(pair[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::shutdown(pair[1], SHUT_WR);
    const PasswordDialogResponse response =
        askOnTerminal(request("Header.", "Enter the password.", "Remember this password"), pair[0]);
    ::close(pair[0]);
    char buffer[512];
    // One read gets what the prompt wrote, up to 512 bytes. A failed read leaves shown empty.
    const ssize_t n = ::read(pair[1], buffer, sizeof buffer);
    shown.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(pair[1]);
    return response;
}

TEST(LongWordsTest, APathIsShortenedInTheMiddleAndTheRestIsKept) {
    const std::string path =
        "/home/alice/.ssh/identities/2F1C4A39-6E1B-4C77-9F41-0D2B7E5A9C11/id_ed25519";
    // 48 is a byte limit for a single word. The path is cut in its middle with an ellipsis, while
    // its start, its end and the other words stay.
    const std::string shortened = shortenLongWords("Enter the passphrase for " + path + " now", 48);
    EXPECT_TRUE(shortened.starts_with("Enter the passphrase for /home/alice/.ssh/"));
    EXPECT_TRUE(shortened.ends_with("/id_ed25519 now"));
    EXPECT_NE(shortened.find("\u2026"), std::string::npos);
    const std::size_t start = shortened.find('/');
    EXPECT_LE(shortened.find(' ', start) - start, 48u);
    EXPECT_EQ(shortenLongWords("short words\nstay as they are"), "short words\nstay as they are");
    // Multi-byte characters are never cut in two.
    std::string wide;
    // 40 two-byte characters make 80 bytes, well over the limit of 21.
    for (int i = 0; i < 40; ++i) wide += "\u00e9";  // 2 bytes each
    const std::string cut = shortenLongWords(wide, 21);
    EXPECT_LE(cut.size(), 21u);
    for (std::size_t i = 0; i < cut.size();) {
        const auto c = static_cast<unsigned char>(cut[i]);
        // Only one-, two- and three-byte characters can appear here: the two-byte letter and the
        // three-byte ellipsis.
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        ASSERT_LE(i + length, cut.size());
        for (std::size_t k = 1; k < length; ++k) {
            // Every byte after a lead byte must be a continuation byte of the form 10xxxxxx.
            ASSERT_EQ(static_cast<unsigned char>(cut[i + k]) & 0xC0, 0x80);
        }
        i += length;
    }
}

TEST(TerminalPromptTest, AnswersBoxAndCancel) {
    std::string shown;
    // The first line is the password, and the second answers the box question.
    PasswordDialogResponse ticked = askWithInput("s3cret\ny\n", shown);
    EXPECT_EQ(ticked.status, 0);
    EXPECT_FALSE(ticked.cancelled);
    EXPECT_EQ(ticked.text, "s3cret");
    EXPECT_TRUE(ticked.checkBoxTicked);
    EXPECT_EQ(shown, "Header.\nEnter the password.\n> Remember this password? [y/N] ");
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);

    PasswordDialogResponse unticked = askWithInput("pw\n\n", shown);
    EXPECT_EQ(unticked.text, "pw");
    EXPECT_FALSE(unticked.checkBoxTicked);

    // An empty line is an empty answer, not a cancel. Only end of input cancels, and even then the
    // status is still 0.
    PasswordDialogResponse empty = askWithInput("\nn\n", shown);
    EXPECT_FALSE(empty.cancelled);
    EXPECT_EQ(empty.text, "");

    PasswordDialogResponse cancelled = askWithInput("", shown);
    EXPECT_EQ(cancelled.status, 0);
    EXPECT_TRUE(cancelled.cancelled);
}

TEST(PasswordDialogTest, NeitherDisplayNorTerminalFailsWithAStatusOtherThan0And1) {
    // In a session of its own the child has no controlling terminal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs the parent's test teardown nor flushes
    // copied stdio buffers.
    if (child == 0) {
        ::setsid();
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const PasswordDialogResponse response = showPasswordDialog(request("h", "m", "c"));
        ::_exit(response.status == kDialogUnavailable ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The failure status must differ from 0 and 1 so that callers can tell it apart from an
    // answer.
    EXPECT_NE(kDialogUnavailable, 0);
    EXPECT_NE(kDialogUnavailable, 1);
}

// A display server that accepts the connection and never answers: the
// dialog gives up after a bounded wait instead of hanging ssh, and with no
// terminal either the failure status comes back.
TEST(PasswordDialogTest, SilentDisplayServersAreNotWaitedOn) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(tcp, 8), 0);  // connections complete, nothing is ever read or written
    socklen_t length = sizeof address;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    // X11 display N listens on TCP port 6000 + N, so the display string below points at this
    // listener. The port must exceed 6000 for N to be positive.
    ASSERT_GT(port, 6000);

    // The Wayland socket path carries the process id so that runs do not collide. It is unlinked
    // first because bind fails on an existing path.
    const std::string waylandPath = "/tmp/moletrail-silent-wayland-" + std::to_string(::getpid());
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    std::snprintf(unixAddress.sun_path, sizeof unixAddress.sun_path, "%s", waylandPath.c_str());
    ::unlink(waylandPath.c_str());
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&unixAddress), sizeof unixAddress), 0);
    ASSERT_EQ(::listen(unixSocket, 8), 0);

    struct Case {
        const char* display;
        const char* wayland;
    };
    const std::string x11 = "127.0.0.1:" + std::to_string(port - 6000);
    const Case cases[] = {{x11.c_str(), nullptr}, {nullptr, waylandPath.c_str()}};
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setsid();
            // Each case sets one display variable and clears the other, so only that case's silent
            // server is tried.
            c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
            c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
            const PasswordDialogResponse response = showPasswordDialog(request("h", "m", "c"));
            ::_exit(response.status == kDialogUnavailable ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (c.display ? c.display : c.wayland);
    }
    ::close(tcp);
    ::close(unixSocket);
    ::unlink(waylandPath.c_str());
}

}  // namespace
}  // namespace moletrail
