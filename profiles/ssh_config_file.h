// The user's OpenSSH client configuration, read the way ssh reads it, for
// turning its Host entries into profiles: what ssh would use for one host
// name, and what of it a profile cannot hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moletrail {

// What ssh would use for one host name, as far as a profile can say it.
struct SshConfigHost {
    std::string alias;  // the name it was asked for, as written after Host
    std::optional<std::string> hostName;
    std::optional<int> port;
    std::optional<std::string> user;
    std::optional<std::string> identityFile;  // with ~ and %d expanded
    // How the server is reached, when ssh would not apply it to the server's
    // own name (when it would, ssh goes on doing so for the profile).
    std::optional<std::string> proxyJump;
    std::optional<std::string> proxyCommand;
    // Each as [BIND:]PORT:HOST:HOSTPORT, in the order of the file.
    std::vector<std::string> localForwards;
    std::vector<std::string> remoteForwards;
    std::optional<std::string> dynamicForward;  // [BIND:]PORT
    // What ssh would also use for this host and a profile does not hold,
    // in words ("ForwardAgent (line 7)"), in the order of the file.
    std::vector<std::string> notCarried;
};

class SshConfigFile {
  public:
    // Reads the text of a configuration file. `home` replaces ~ and %d in
    // file names. Lines that cannot be read are kept in problems().
    static SshConfigFile parse(std::string_view text, const std::string& home);

    // The names written after Host that stand for one host (no wildcard, no
    // negation), each once, in the order of the file.
    const std::vector<std::string>& aliases() const { return aliases_; }
    // What ssh would use for `alias`: the first value of each option among
    // the lines before any Host and the Host blocks that match it. Match
    // blocks cannot be decided here and are named in notCarried.
    SshConfigHost hostFor(const std::string& alias) const;
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    struct Option {
        std::string keyword;  // lower case
        std::string name;     // as written
        std::vector<std::string> arguments;
        int line = 0;
    };
    struct Block {
        std::vector<std::string> patterns;  // empty: the lines before any Host
        bool match = false;                 // a Match block
        int line = 0;
        std::vector<Option> options;
    };
    bool appliesTo(const Block& block, const std::string& alias) const;

    std::string home_;
    std::vector<Block> blocks_;
    std::vector<std::string> aliases_;
    std::vector<std::string> problems_;
};

}  // namespace moletrail
