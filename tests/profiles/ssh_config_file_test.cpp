#include "profiles/ssh_config_file.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

using Strings = std::vector<std::string>;

// A configuration as people write it: defaults first and last, a bastion,
// a server behind it with forwards, wildcard and negated blocks, a Match.
constexpr std::string_view kConfig = R"(# defaults for every host
Compression yes

Host bastion
    HostName bastion.example.org
    User = ops
    Port=2222
    IdentityFile ~/.ssh/id_bastion

Host db db-replica
    HostName %h.internal
    ProxyJump bastion
    LocalForward 5432 localhost:5432
    LocalForward [::1]:8080 [2001:db8::5]:80
    RemoteForward 127.0.0.1:9000 localhost:9000
    LocalForward 2000 /run/app.sock
    ForwardAgent yes
    IdentityFile "%d/keys/my key"
    IdentityFile ~/.ssh/second

Host *.internal !db-replica.internal
    User deploy
    ServerAliveInterval 15

Match host db exec "true"
    User matched

Host "quoted name" unbalanced* other
    Port 70000
    DynamicForward 1080
    HostName %r.example

Host *
    User fallback
    ForwardX11 no
Host broken
    HostName "never closed
Host proxied
    HostName inner.example
    ProxyCommand ssh -W %h:%p bastion
    IdentityFile ~/.ssh/%h.key
Include ~/.ssh/config.d/*
)";

TEST(SshConfigFileTest, AliasesAreSingleHostNamesInFileOrder) {
    const auto file = SshConfigFile::parse(kConfig, "/home/ann");
    EXPECT_EQ(file.aliases(), (Strings{"bastion", "db", "db-replica", "quoted name", "other",
                                       "broken", "proxied"}));
    EXPECT_EQ(file.problems(),
              (Strings{"line 37: a quote is not closed",
                       "line 42: Include is not followed; import from the included file with "
                       "--file"}));
}

TEST(SshConfigFileTest, WhatSshWouldUseForEachHost) {
    const auto file = SshConfigFile::parse(kConfig, "/home/ann");
    struct Case {
        const char* alias;
        std::optional<std::string> hostName;
        std::optional<int> port;
        std::optional<std::string> user;
        std::optional<std::string> identityFile;
        std::optional<std::string> proxyJump;
        Strings localForwards;
        Strings remoteForwards;
        std::optional<std::string> dynamicForward;
        Strings notCarried;
    };
    const Case cases[] = {
        {"bastion",
         "bastion.example.org",
         2222,
         "ops",
         "/home/ann/.ssh/id_bastion",
         {},
         {},
         {},
         {},
         {"Match block (line 25)"}},
        // %h is the alias. A forward to a unix socket, agent forwarding and
        // a second key stay behind; Host * matches the server's own name,
        // so ssh goes on applying ForwardX11 from it.
        {"db",
         "db.internal",
         {},
         "fallback",
         "/home/ann/keys/my key",
         "bastion",
         {"5432:localhost:5432", "[::1]:8080:[2001:db8::5]:80"},
         {"127.0.0.1:9000:localhost:9000"},
         {},
         {"LocalForward (line 16)", "ForwardAgent (line 17)", "IdentityFile (line 19)",
          "Match block (line 25)"}},
        // A wildcard block, its options applied by ssh for the same name.
        {"app.internal", {}, {}, "deploy", {}, {}, {}, {}, {}, {"Match block (line 25)"}},
        // The negation keeps *.internal away: Host * gives the user.
        {"db-replica.internal", {}, {}, "fallback", {}, {}, {}, {}, {}, {"Match block (line 25)"}},
        // A port out of range and a token that depends on the connection
        // are named, not guessed.
        {"other",
         {},
         {},
         "fallback",
         {},
         {},
         {},
         {},
         "1080",
         {"Match block (line 25)", "Port (line 29)", "HostName (line 31)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        const SshConfigHost host = file.hostFor(c.alias);
        EXPECT_EQ(host.hostName, c.hostName);
        EXPECT_EQ(host.port, c.port);
        EXPECT_EQ(host.user, c.user);
        EXPECT_EQ(host.identityFile, c.identityFile);
        EXPECT_EQ(host.proxyJump, c.proxyJump);
        EXPECT_EQ(host.localForwards, c.localForwards);
        EXPECT_EQ(host.remoteForwards, c.remoteForwards);
        EXPECT_EQ(host.dynamicForward, c.dynamicForward);
        EXPECT_EQ(host.notCarried, c.notCarried);
    }
    // A command that reaches the server another way, set for the alias only,
    // is kept apart; %h in a file name is the server's name.
    const SshConfigHost proxied = file.hostFor("proxied");
    EXPECT_EQ(proxied.proxyCommand, "ssh -W %h:%p bastion");
    EXPECT_EQ(proxied.identityFile, "/home/ann/.ssh/inner.example.key");
}

}  // namespace
}  // namespace moletrail
