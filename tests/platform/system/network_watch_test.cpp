// The routing socket's news, in a network namespace of the test's own (root
// only): what may make a server reachable again, and what may cut a
// connection's way; and a connection whose way went.
#include "platform/system/network_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system/dead_link.h"

namespace moletrail {
namespace {

// What the watch reports within a second of `command`, until it says what
// `until` asks for.
NetworkWatch::News newsAfter(NetworkWatch& watch, const char* command,
                             bool NetworkWatch::News::*until) {
    NetworkWatch::News all;
    if (std::system(command) != 0) return all;
    pollfd entry{watch.fd(), POLLIN, 0};
    while (::poll(&entry, 1, 1000) > 0) {
        const NetworkWatch::News news = watch.read();
        all.cameUp = all.cameUp || news.cameUp;
        all.wentAway = all.wentAway || news.wentAway;
        if (all.*until) break;
    }
    return all;
}
bool cameUpAfter(NetworkWatch& watch, const char* command) {
    return newsAfter(watch, command, &NetworkWatch::News::cameUp).cameUp;
}

TEST(NetworkWatchTest, LinksAddressesAndRoutesInANamespaceOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        NetworkWatch watch;
        if (watch.fd() < 0) ::_exit(10);
        // No IPv6: its link-local addresses come late (after duplicate
        // address detection) and would be news at any moment.
        if (std::system("echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6 2>/dev/null; "
                        "ip link set lo up && ip link add mt0 type veth peer name mt1 && "
                        "ip link set mt1 up") != 0) {
            ::_exit(77);
        }
        watch.read();
        // A link whose carrier comes up: the one case with no new address.
        if (!cameUpAfter(watch, "ip link set mt0 up")) ::_exit(11);
        const auto down = newsAfter(watch, "ip link set mt0 down", &NetworkWatch::News::wentAway);
        if (down.cameUp || !down.wentAway) ::_exit(12);
        if (!cameUpAfter(watch, "ip link set mt0 up")) ::_exit(13);
        if (!cameUpAfter(watch, "ip addr add 10.98.0.1/24 dev mt0")) ::_exit(14);
        if (!cameUpAfter(watch, "ip route add default via 10.98.0.2")) ::_exit(15);
        if (!newsAfter(watch, "ip route del default", &NetworkWatch::News::wentAway).wentAway) {
            ::_exit(16);
        }
        // A connection this process made from the link's address keeps its
        // way while the link is up, and loses it with the link.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.98.0.1", &address.sin_addr);
        socklen_t length = sizeof address;
        const int made = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(17);
        }
        if (lostWay(::getpid())) ::_exit(18);
        if (!newsAfter(watch, "ip link set mt0 down", &NetworkWatch::News::wentAway).wentAway ||
            !lostWay(::getpid())) {
            ::_exit(19);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or veth link here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "11: link up not seen, 12: link down not seen as such, 13: up again not seen, 14: "
           "address, 15: default route, 16: default route gone, 17: no connection made, 18: a "
           "connection's way taken for lost, 19: its way lost with its link not seen";
}

}  // namespace
}  // namespace moletrail
