// Which local forward a channel belongs to, followed through ssh's log
// lines (LogLevel DEBUG), so that a connection the server refuses through
// a forward can be named: a tunnel-only account may permit some of a
// profile's forwards and not others, and ssh says so only per channel.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace moletrail {

class ForwardChannels {
  public:
    struct Refused {
        int port = 0;         // the local port the connection came to
        std::string forward;  // PORT:HOST:HOSTPORT
    };
    // Reads the next line of ssh's log; gives the connection whose channel
    // the server refused by its rules ("administratively prohibited") with
    // this line, and none for any other line.
    std::optional<Refused> read(std::string_view line);

  private:
    std::optional<Refused> requested_;  // the last connection ssh took
    std::map<int, Refused> channels_;
};

}  // namespace moletrail
