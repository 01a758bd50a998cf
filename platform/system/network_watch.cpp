/*
 * Watches the kernel's routing socket for link, address and main-table route messages and sums
 * them into two flags, and separately spots a resume from suspend by the growing gap between
 * CLOCK_BOOTTIME and CLOCK_MONOTONIC. read drains every queued datagram and walks the messages in
 * each. It keeps each interface's last up and running state in links_ across calls, so a link
 * message counts only when those flags change. SuspendClock remembers the gap it saw at its last
 * look.
 */
#include "platform/system/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace moletrail {

namespace {

// The aligned size of a message header, where the message's body starts.
constexpr std::size_t kHeaderSpace = (sizeof(nlmsghdr) + 3u) & ~std::size_t{3};

}  // namespace

NetworkWatch::NetworkWatch()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    // When the socket cannot be made, the constructor stops here and fd_ stays empty.
    if (!fd_) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    // A failed bind resets fd_, so the watch then looks the same as one whose socket could not be
    // opened.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fd_.reset();
    }
}

NetworkWatch::News NetworkWatch::read() {
    News news;
    char buffer[16384];
    // Loops until recv returns nothing more (EAGAIN on this non-blocking socket), zero or an
    // error, so one call empties the whole queue.
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS means the kernel dropped messages for lack of room: both flags are set, and
        // reading goes on with what is still queued.
        if (n < 0 && errno == ENOBUFS) {  // messages were lost: assume anything happened
            news = {true, true};
            continue;
        }
        if (n <= 0) break;
        // The messages lie one after another, each aligned to 4 bytes.
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(n);) {
            nlmsghdr header;
            std::memcpy(&header, buffer + at, sizeof header);
            // A header shorter than itself or reaching past the received bytes ends the walk of
            // this datagram; the outer loop then reads the next one.
            if (header.nlmsg_len < sizeof header ||
                at + header.nlmsg_len > static_cast<std::size_t>(n)) {
                break;
            }
            if (header.nlmsg_type == RTM_NEWADDR) news.cameUp = true;
            if (header.nlmsg_type == RTM_DELADDR) news.wentAway = true;
            // A link that came back with its old address and routes sends
            // neither: its carrier coming up is the news. The kernel tells of
            // a link without naming what changed, so each link's last state
            // is kept.
            if (header.nlmsg_type == RTM_NEWLINK &&
                header.nlmsg_len >= kHeaderSpace + sizeof(ifinfomsg)) {
                ifinfomsg link;
                std::memcpy(&link, buffer + at + kHeaderSpace, sizeof link);
                // A link counts as running only when it is also up, so a running flag on a down
                // link is ignored.
                const bool up = link.ifi_flags & IFF_UP;
                const bool running = up && (link.ifi_flags & IFF_RUNNING);
                const auto known = links_.find(link.ifi_index);
                const bool wasUp = known != links_.end() && known->second.first;
                const bool wasRunning = known != links_.end() && known->second.second;
                // Example: interface 2 last seen up without carrier now reports up and running, so
                // cameUp is set. If it later reports down, wentAway is set. If only its carrier
                // drops while it stays up, neither flag is set.
                if (running && !wasRunning) news.cameUp = true;
                if (wasUp && !up) news.wentAway = true;
                links_[link.ifi_index] = {up, running};
            }
            if (header.nlmsg_type == RTM_DELLINK) news.wentAway = true;
            if ((header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE) &&
                header.nlmsg_len >= kHeaderSpace + sizeof(rtmsg)) {
                rtmsg route;
                std::memcpy(&route, buffer + at + kHeaderSpace, sizeof route);
                // Only routes in the main table count; a new route with prefix length 0 is a
                // default route.
                if (route.rtm_table == RT_TABLE_MAIN) {
                    if (header.nlmsg_type == RTM_DELROUTE) news.wentAway = true;
                    if (header.nlmsg_type == RTM_NEWROUTE && route.rtm_dst_len == 0) {
                        news.cameUp = true;
                    }
                }
            }
            // Moves to the next message by the length rounded up to 4: a message of length 21
            // advances by 24.
            at += (header.nlmsg_len + 3u) & ~3u;
        }
    }
    return news;
}

namespace {

std::int64_t milliseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Both clocks advance together while the machine runs, so this difference grows only by the time
// spent suspended.
std::int64_t suspendedMs() {
    return milliseconds(CLOCK_BOOTTIME) - milliseconds(CLOCK_MONOTONIC);
}

}  // namespace

SuspendClock::SuspendClock() : lastGapMs_(suspendedMs()) {}

bool SuspendClock::resumedSinceLastLook() {
    const std::int64_t gap = suspendedMs();
    // A growth of more than one second counts as a sleep. Example: a last gap of 5000 and a new
    // gap of 65000 give true, and storing 65000 makes the next call false unless the machine
    // sleeps again.
    const bool slept = gap - lastGapMs_ > 1000;
    lastGapMs_ = gap;
    return slept;
}

}  // namespace moletrail
