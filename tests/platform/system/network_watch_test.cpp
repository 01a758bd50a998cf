// The routing socket's news, in a network namespace of the test's own (root
// only): what may make a server reachable again counts, a link going down
// does not.
#include "platform/system/network_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace moletrail {
namespace {

// Whether the watch reports the network up within a second of `command`.
bool cameUpAfter(NetworkWatch& watch, const char* command) {
    if (std::system(command) != 0) return false;
    pollfd entry{watch.fd(), POLLIN, 0};
    bool cameUp = false;
    while (::poll(&entry, 1, 1000) > 0) {
        cameUp = watch.networkCameUp() || cameUp;
        if (cameUp) break;
    }
    return cameUp;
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
                        "ip link add mt0 type veth peer name mt1 && ip link set mt1 up") != 0) {
            ::_exit(77);
        }
        watch.networkCameUp();
        // A link whose carrier comes up: the one case with no new address.
        if (!cameUpAfter(watch, "ip link set mt0 up")) ::_exit(11);
        if (cameUpAfter(watch, "ip link set mt0 down")) ::_exit(12);
        if (!cameUpAfter(watch, "ip link set mt0 up")) ::_exit(13);
        if (!cameUpAfter(watch, "ip addr add 10.98.0.1/24 dev mt0")) ::_exit(14);
        if (!cameUpAfter(watch, "ip route add default via 10.98.0.2")) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or veth link here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "11: link up not seen, 12: link down taken for up, 13: up again not seen, 14: "
           "address, 15: default route";
}

}  // namespace
}  // namespace moletrail
