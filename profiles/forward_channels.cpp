/*
 * Follows ssh's debug log, one line at a time and in the order ssh writes it, to tie each channel
 * number to the local forward whose connection opened it. A "Connection to port ... requested"
 * line is held in requested_ until the next "channel N: new" line moves it into channels_ under N,
 * and "channel N: free" drops it. When channelOpenFailure recognises a refusal, the channel's
 * entry is removed and returned, but only if the refusal is a prohibition.
 */
#include "profiles/forward_channels.h"

#include <charconv>

#include "profiles/ssh_outcome.h"

namespace moletrail {

namespace {

// The number at the start of `text`, and the text after it.
std::optional<int> leadingNumber(std::string_view& text) {
    int value = 0;
    // from_chars fails unless `text` starts with a digit or a minus sign, so a line whose number
    // is missing gives none and leaves `text` as it was.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    // Only on success does the view move past the digits, leaving the caller at the text that
    // follows the number.
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::optional<ForwardChannels::Refused> ForwardChannels::read(std::string_view line) {
    // Dropping a trailing '\r' makes a CRLF line parse the same as an LF line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "debug1: Connection to port 8080 forwarding to db.internal port 5432 requested."
    constexpr std::string_view kRequested = "debug1: Connection to port ";
    constexpr std::string_view kTo = " forwarding to ";
    constexpr std::string_view kHostPort = " port ";
    constexpr std::string_view kNew = "debug1: channel ";
    if (line.starts_with(kRequested)) {
        std::string_view rest = line.substr(kRequested.size());
        const auto port = leadingNumber(rest);
        if (!port || !rest.starts_with(kTo)) return std::nullopt;
        rest.remove_prefix(kTo.size());
        // rfind takes the last " port ", the one before the target port, and everything before it
        // is the host. In the example above that gives "db.internal" and 5432, so the stored
        // forward is "8080:db.internal:5432".
        const std::size_t at = rest.rfind(kHostPort);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view hostPort = rest.substr(at + kHostPort.size());
        const auto target = leadingNumber(hostPort);
        if (!target) return std::nullopt;
        requested_ = Refused{*port, std::to_string(*port) + ":" + std::string(rest.substr(0, at)) +
                                        ":" + std::to_string(*target)};
        return std::nullopt;
    }
    // "debug1: channel 3: new direct-tcpip [direct-tcpip] ..."
    if (line.starts_with(kNew)) {
        std::string_view rest = line.substr(kNew.size());
        const auto channel = leadingNumber(rest);
        if (!channel) return std::nullopt;
        // A new channel takes the waiting request only if one is there, and the reset keeps one
        // request from being claimed by two channels. Channels opened with no request before them
        // are not tracked.
        if (rest.starts_with(": new ") && requested_) {
            channels_[*channel] = std::move(*requested_);
            requested_.reset();
        } else if (rest.starts_with(": free")) {
            channels_.erase(*channel);
        }
        return std::nullopt;
    }
    const auto refusal = channelOpenFailure(line);
    if (!refusal) return std::nullopt;
    // The channel number is read from after the first eight characters, the length of "channel ".
    std::string_view rest = line.substr(8);  // "channel "
    const auto channel = leadingNumber(rest);
    const auto found = channel ? channels_.find(*channel) : channels_.end();
    if (found == channels_.end()) return std::nullopt;
    // The entry is removed for any refusal of a tracked channel, but only a prohibited one is
    // returned.
    Refused refused = std::move(found->second);
    channels_.erase(found);
    if (!refusal->prohibited) return std::nullopt;
    return refused;
}

}  // namespace moletrail
