/*
 * Tests the ssh arguments a proxy profile builds: the shared option list, the password and
 * public-key variants, the ProxyCommand relay line and its environment, refusal of hostile names,
 * and paths that come through ssh's own option parser unchanged. The fixture points HOME at a
 * fresh directory and unsets XDG_DATA_HOME, so data paths resolve under HOME, and it restores both
 * afterwards. relay() finds the relay path the way the expected command text names it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/model/uuid.h"
#include "platform/system/resources.h"
#include "profiles/qm_proxy.h"
#include "support/temporary_home.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

class SshOptionsTest : public testing::Test {
  protected:
    void SetUp() override {
        // A UUID suffix gives each test its own directory.
        home_ = fs::temp_directory_path() / ("ssh-options-" + newUUIDString());
        fs::create_directories(home_);
        // getenv returns null when HOME is unset, so that case is saved as an empty string.
        oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
        // Saved only when set; TearDown restores it only in that case.
        if (const char* data = std::getenv("XDG_DATA_HOME")) oldDataHome_ = data;
        ::unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        ::setenv("HOME", oldHome_.c_str(), 1);
        if (oldDataHome_) ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        fs::remove_all(home_);
    }
    // Falls back to the bare name connect when no bundled resource is found.
    std::string relay() const { return resourcePath("connect").value_or("connect"); }

    fs::path home_;
    std::string oldHome_;
    std::optional<std::string> oldDataHome_;
};

TEST_F(SshOptionsTest, CommonPasswordAndKeyLists) {
    QMProxy proxy;
    const fs::path knownHosts = home_ / ".local/share/moletrail/known_hosts";
    // Each path value is wrapped in double quotes. The known-hosts file lives under
    // .local/share/moletrail in HOME because XDG_DATA_HOME is unset.
    const std::vector<std::string> common = {"-oUserKnownHostsFile=\"" + knownHosts.string() + "\"",
                                             "-oGlobalKnownHostsFile=\"/dev/null\"",
                                             "-oIdentitiesOnly=yes",
                                             "-oPubkeyAuthentication=yes",
                                             "-T",
                                             "-a",
                                             "-oConnectTimeout=8",
                                             "-oConnectionAttempts=1",
                                             "-oServerAliveInterval=8",
                                             "-oServerAliveCountMax=1",
                                             "-oStrictHostKeyChecking=accept-new",
                                             "-oExitOnForwardFailure=yes",
                                             "-oNumberOfPasswordPrompts=3",
                                             "-oLogLevel=DEBUG"};
    // Building the common arguments also creates the known-hosts directory with owner-only
    // permissions.
    EXPECT_EQ(proxy._getCommonConnectArgs(), common);
    EXPECT_EQ(fs::status(knownHosts.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    auto password = proxy.getPasswordMethodConnectArgs();
    // Password arguments are the 14 common ones plus three: an identity file in HOME, interactive
    // methods as preferred authentication, and public-key authentication turned off.
    ASSERT_EQ(password.size(), 17u);
    EXPECT_TRUE(std::equal(common.begin(), common.end(), password.begin()));
    EXPECT_EQ(password[14], "-oIdentityFile=\"" + (home_ / ".moletrail_identity").string() + "\"");
    EXPECT_EQ(password[15], "-oPreferredAuthentications=keyboard-interactive,password");
    EXPECT_EQ(password[16], "-oPubkeyAuthentication=no");
    // Changing the returned vector leaves the next call's result at 17 entries.
    password.push_back("changed");
    EXPECT_EQ(proxy.getPasswordMethodConnectArgs().size(), 17u);

    proxy.setPrivatekey_path("/home/u/.ssh/id_ed25519");
    // The imported key name is 32 lower-case hex digits, and the copy is expected under .ssh in
    // HOME with that name.
    EXPECT_EQ(proxy.importedPrivateKeyName(), "2079a5250a7a3a92c8c392f3df293e6f");
    const fs::path copy = home_ / ".ssh" / "2079a5250a7a3a92c8c392f3df293e6f";
    // Before the copy exists on disk there are no public-key arguments, although the attempt
    // creates .ssh.
    EXPECT_FALSE(proxy.getPublicKeyMethodConnectArgs());
    EXPECT_TRUE(fs::is_directory(home_ / ".ssh"));
    EXPECT_EQ(proxy.importedPrivateKeyPath(), copy.string());
    std::ofstream(copy) << "key";
    // Once the file exists the list is again 17 long, with the copy as identity file and publickey
    // tried first.
    const auto key = proxy.getPublicKeyMethodConnectArgs();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 17u);
    EXPECT_TRUE(std::equal(common.begin(), common.end(), key->begin()));
    EXPECT_EQ((*key)[14], "-oIdentityFile=\"" + copy.string() + "\"");
    EXPECT_EQ((*key)[15], "-oPreferredAuthentications=publickey,keyboard-interactive,password");
    EXPECT_EQ((*key)[16], "-oPubkeyAuthentication=yes");
}

TEST_F(SshOptionsTest, ProxyCommand) {
    struct Case {
        const char* name;
        Dictionary fields;
        std::optional<std::string> expected;  // after the relay path
    };
    // Type 1 selects -4, type 2 selects -H, an absent type gives -5, and an unknown type drops the
    // version flag. Ports outside 1 to 65535 fall back to 1080, including 0 and 4294967318, which
    // would wrap to 22 in 32 bits. A host needing shell quoting, such as a bracketed IPv6 address,
    // is single-quoted together with its port. Texts left by the hand-over act like numbers, and
    // "<null>" counts as off.
    const Case cases[] = {
        {"off", Dictionary{{"proxy_command", 0}, {"proxy_command_host", "p"}}, std::nullopt},
        {"no host", Dictionary{{"proxy_command", 1}}, std::nullopt},
        {"SOCKS 4 on 443",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 1},
                    {"proxy_command_port", 443}},
         " -d -w 8 -4 -S p:443 %h %p"},
        {"type absent",
         Dictionary{{"proxy_command", 1}, {"proxy_command_host", "p"}, {"proxy_command_port", 1}},
         " -d -w 8 -5 -S p:1 %h %p"},
        {"HTTP, port 65535",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 2},
                    {"proxy_command_port", 65535}},
         " -d -w 8 -H p:65535 %h %p"},
        {"type 7, port 0",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", 7},
                    {"proxy_command_port", 0}},
         " -d -w 8 -S p:1080 %h %p"},
        {"port 70000",
         Dictionary{
             {"proxy_command", 1}, {"proxy_command_host", "p"}, {"proxy_command_port", 70000}},
         " -d -w 8 -5 -S p:1080 %h %p"},
        {"port that wraps in 32 bits",
         Dictionary{{"proxy_command", 1},
                    {"proxy_command_host", "p"},
                    {"proxy_command_port", "4294967318"}},
         " -d -w 8 -5 -S p:1080 %h %p"},
        {"IPv6 address, quoted for the shell",
         Dictionary{{"proxy_command", 1}, {"proxy_command_host", "[::1]"}},
         " -d -w 8 -5 -S '[::1]:1080' %h %p"},
        {"empty host", Dictionary{{"proxy_command", 1}, {"proxy_command_host", ""}}, std::nullopt},
        {"texts after the hand-over",
         Dictionary{{"proxy_command", "1"},
                    {"proxy_command_host", "p"},
                    {"proxy_command_type", "2"},
                    {"proxy_command_port", "8080"}},
         " -d -w 8 -H p:8080 %h %p"},
        {"null texts", Dictionary{{"proxy_command", "<null>"}, {"proxy_command_host", "p"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto proxy = QMProxy::initWithDictionary(c.fields);
        const auto command = proxy->getProxyCommandStr();
        if (!c.expected) {
            EXPECT_FALSE(command) << c.name;
        } else {
            // The relay path is double-quoted inside the option, and %h and %p are left for ssh to
            // fill in.
            EXPECT_EQ(command, "-oProxyCommand=\"" + relay() + "\"" + *c.expected) << c.name;
        }
    }
}

TEST_F(SshOptionsTest, ProxyCommandEnvironment) {
    using Env = std::map<std::string, std::string>;
    // Builds a proxy from the fields and returns only the relay's environment.
    const auto env = [](Dictionary d) {
        return QMProxy::initWithDictionary(d)->getProxyCommandEnv();
    };
    // With authentication on and a user name, the relay is made to authenticate and gets both the
    // user and the password.
    EXPECT_EQ(
        env(Dictionary{{"proxy_command", 1},
                       {"proxy_command_auth", 1},
                       {"proxy_command_username", "u"},
                       {"proxy_command_password", "p w"}}),
        (Env{
            {"HTTP_PROXY_FORCE_AUTH", "YES"}, {"CONNECT_USER", "u"}, {"CONNECT_PASSWORD", "p w"}}));
    // Whenever the relay is used it gets a password, empty when the profile
    // has none to give, so it never asks askpass-helper (which would answer
    // with the SSH secret).
    EXPECT_EQ(
        env(Dictionary{
            {"proxy_command", 1}, {"proxy_command_auth", 1}, {"proxy_command_username", ""}}),
        (Env{{"HTTP_PROXY_FORCE_AUTH", "YES"}, {"CONNECT_USER", ""}, {"CONNECT_PASSWORD", ""}}));
    // Without a user name, only the empty password is passed.
    EXPECT_EQ(env(Dictionary{{"proxy_command", 1}, {"proxy_command_auth", 1}}),
              (Env{{"CONNECT_PASSWORD", ""}}));
    // A stored password is not passed while authentication is off; the relay still gets an empty
    // one.
    EXPECT_EQ(env(Dictionary{{"proxy_command", 1}, {"proxy_command_password", "secret"}}),
              (Env{{"CONNECT_PASSWORD", ""}}));
    // With the relay off, no variables are set at all.
    EXPECT_EQ(
        env(Dictionary{
            {"proxy_command", 0}, {"proxy_command_auth", 1}, {"proxy_command_username", "u"}}),
        Env{});
}

// Hostile names never reach ssh or the shell: a proxy host is refused when
// the command is built, and a profile's names are refused before ssh starts.
TEST_F(SshOptionsTest, HostileNamesAreRefused) {
    // Shell metacharacters, option-like words, % tokens, malformed IPv4 and IPv6, bad DNS labels,
    // empty text and newlines are each refused both as proxy host and as ssh_host.
    const char* hostileHosts[] = {"$(touch /tmp/x)",
                                  "`id`",
                                  "a;b",
                                  "a b",
                                  "-oFoo=x",
                                  "a%h",
                                  "a'b",
                                  "a\"b",
                                  "[::1",
                                  "fe80::1%eth0",
                                  "a..b",
                                  "-a.com",
                                  "a-.com",
                                  "",
                                  "a\nb",
                                  "1.2.3.4.5",
                                  "300.1.1.1",
                                  ":::"};
    for (const char* host : hostileHosts) {
        const auto proxy = QMProxy::initWithDictionary(
            Dictionary{{"proxy_command", 1}, {"proxy_command_host", host}, {"ssh_host", "h"}});
        EXPECT_FALSE(proxy->getProxyCommandStr()) << host;
        // ssh_host is a plain h here, so nameProblem must be reporting the proxy host.
        EXPECT_TRUE(proxy->nameProblem()) << host;
        EXPECT_TRUE(QMProxy::initWithDictionary(Dictionary{{"ssh_host", host}})->nameProblem())
            << host;
    }
    // A leading "-" alone is refused: ssh would read the word as an option.
    for (const char* user : {"-ann", "-oProxyCommand=touch /tmp/x", "a;b", "a\tb", "\x7f"}) {
        const auto proxy =
            QMProxy::initWithDictionary(Dictionary{{"ssh_host", "h"}, {"ssh_user", user}});
        EXPECT_TRUE(proxy->nameProblem()) << user;
    }
    // Accepted forms include a trailing-dot name, an underscore, IPv4, bare and bracketed IPv6,
    // and IPv4-mapped IPv6.
    for (const char* host : {"example.org", "example.org.", "a_b.internal", "127.0.0.1", "::1",
                             "[2001:db8::1]", "2001:db8:0:0:0:0:2:1", "::ffff:192.0.2.1", "h"}) {
        const auto proxy = QMProxy::initWithDictionary(
            Dictionary{{"ssh_host", host}, {"ssh_user", "ann lee"}, {"ssh_port", 2222}});
        EXPECT_FALSE(proxy->nameProblem()) << host;
        // The port comes first and -- ends the options, so the user@host word cannot be read as an
        // option. Host text is passed as written, even with a space in the user.
        const std::vector<std::string> destination{"-p", "2222", "--",
                                                   std::string("ann lee@") + host};
        EXPECT_EQ(proxy->destinationArgs(), destination);
    }
}

// Paths with quotes, '%', '$' and spaces come back from ssh's own option
// parser exactly as they are.
TEST_F(SshOptionsTest, PathsSurviveSshsOptionParser) {
    for (const char* name :
         {"plain", "with \"quote\"", "per%cent%h", "dollar$(x)", "back\\slash", "it's spaced"}) {
        // Each directory name puts a character that ssh or the shell treats specially into HOME,
        // and so into every path option.
        const fs::path home = home_ / name;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        QMProxy proxy;
        std::string command = "ssh -G";
        for (const auto& arg : proxy.getPasswordMethodConnectArgs()) {
            std::string quoted = "'";
            // Each argument is single-quoted for popen's shell, with embedded single quotes
            // closed, escaped and reopened, so only ssh parses the text.
            for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            command += " " + quoted + "'";
        }
        // ssh -G prints the resulting configuration without connecting, and 2>&1 keeps any errors
        // in the output for the failure message.
        command += " -- example.org 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string output;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << name << ": " << output;
        // ssh shows the identity file before its own %-expansion, which
        // turns "%%" back into "%" when it loads the key.
        std::string identity;
        // The expected identity line is the real path with each % doubled; the known-hosts path
        // below is compared unchanged.
        for (const char c : (home / ".moletrail_identity").string()) {
            identity += c == '%' ? std::string("%%") : std::string(1, c);
        }
        EXPECT_NE(output.find("\nidentityfile " + identity + "\n"), std::string::npos)
            << name << ": " << output;
        EXPECT_NE(output.find("\nuserknownhostsfile " +
                              (home / ".local/share/moletrail/known_hosts").string() + "\n"),
                  std::string::npos)
            << name << ": " << output;
    }
}

}  // namespace
}  // namespace moletrail
