#include "window/profile_editor.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// A row is what the front end lists; the form then saves with the words the
// front end takes back, so a save changes nothing it was not asked to.
TEST(ProfileEditorTest, ListedProfilesSaveBackAsTheyWere) {
    struct Case {
        const char* name;
        const char* listed;
        std::vector<std::string> saved;
    };
    const Case cases[] = {
        {"a relay of each type keeps its type (socks is not socks5)",
         R"({"proxy_id":"ID","name":"w","ssh_host":"h","ssh_port":22,"ssh_user":"u",
             "auth_method":0,"proxy_command":1,"proxy_command_type":3,
             "proxy_command_host":"r","proxy_command_port":1080})",
         {"profile",
          "edit",
          "ID",
          "--name",
          "w",
          "--host",
          "h",
          "--port",
          "22",
          "--auth",
          "password",
          "--user",
          "u",
          "--proxy",
          "socks",
          "--proxy-host",
          "r",
          "--proxy-port",
          "1080",
          "--proxy-user",
          "",
          "--no-forwards",
          "--local-port",
          "default",
          "--jump",
          "",
          "--socks"}},
        {"no user stays no user; no relay is said as none",
         R"({"proxy_id":"ID","name":null,"ssh_host":"h","ssh_port":2222,"ssh_user":null,
             "auth_method":1,"privatekey_path":"/k","proxy_command":null})",
         {"profile", "edit",          "ID",           "--name",  "",       "--host", "h",
          "--port",  "2222",          "--auth",       "key",     "--key",  "/k",     "--proxy",
          "none",    "--no-forwards", "--local-port", "default", "--jump", "",       "--socks"}},
        {"the tunnel's options come back: forwards, own port, jump host, no SOCKS",
         R"({"proxy_id":"ID","name":"db","ssh_host":"h","ssh_port":22,"ssh_user":"u",
             "auth_method":0,"proxy_command":null,
             "tunnel":{"local_port":7071,"socks":false,"jump":"ops@bastion:2222",
                       "local_forwards":["5432:db:5432","[::1]:8080:web:80"],
                       "remote_forwards":["9000:localhost:3000"]}})",
         {"profile",
          "edit",
          "ID",
          "--name",
          "db",
          "--host",
          "h",
          "--port",
          "22",
          "--auth",
          "password",
          "--user",
          "u",
          "--proxy",
          "none",
          "--no-forwards",
          "--local-forward",
          "5432:db:5432",
          "--local-forward",
          "[::1]:8080:web:80",
          "--remote-forward",
          "9000:localhost:3000",
          "--local-port",
          "7071",
          "--jump",
          "ops@bastion:2222",
          "--no-socks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = profileRowFromList(c.listed);
        ASSERT_TRUE(row);
        EXPECT_EQ(saveArguments(row->form, row->id), c.saved);
    }
    EXPECT_FALSE(profileRowFromList(R"({"name":"no id"})"));
    EXPECT_FALSE(profileRowFromList("[1"));
}

// The field a refusal names is the one shown beside it.
TEST(ProfileEditorTest, RefusalsNameTheirField) {
    ProfileForm form;
    form.host = "h.example";
    form.port = "22";
    form.auth = "password";
    form.proxy = "none";
    EXPECT_FALSE(formProblem(form, std::nullopt));  // no user: ssh uses the local one
    struct Case {
        const char* name;
        void (*change)(ProfileForm&);
        const char* field;
    };
    const Case cases[] = {
        {"port", [](ProfileForm& f) { f.port = "22x"; }, "port"},
        {"host", [](ProfileForm& f) { f.host = "bad host!"; }, "host"},
        {"key", [](ProfileForm& f) { f.auth = "key"; }, "key"},
        {"relay port",
         [](ProfileForm& f) {
             f.proxy = "http";
             f.proxyHost = "r";
         },
         "proxy-port"},
        {"relay password with a line break",
         [](ProfileForm& f) {
             f.proxy = "http";
             f.proxyHost = "r";
             f.proxyPort = "8080";
             f.proxyUser = "u";
             f.proxyPassword = "a\nb";
         },
         "proxy-password"},
        {"own port", [](ProfileForm& f) { f.localPort = "70000"; }, "local-port"},
        {"a forward bound to every address",
         [](ProfileForm& f) { f.localForwards = "5432:db:5432, 0.0.0.0:80:web:80"; },
         "local-forwards"},
        {"a remote forward", [](ProfileForm& f) { f.remoteForwards = "9000:-oops:1"; },
         "remote-forwards"},
        {"jump host", [](ProfileForm& f) { f.jump = "-oProxyCommand=x"; }, "jump"},
        {"nothing to carry", [](ProfileForm& f) { f.socks = "off"; }, "socks"},
        {"a jump host beside a relay",
         [](ProfileForm& f) {
             f.proxy = "http";
             f.proxyHost = "r";
             f.proxyPort = "8080";
             f.jump = "bastion";
         },
         "socks"},
    };
    for (const Case& c : cases) {
        ProfileForm changed = form;
        c.change(changed);
        const auto problem = formProblem(changed, std::nullopt);
        ASSERT_TRUE(problem) << c.name;
        EXPECT_EQ(problem->field, c.field) << c.name;
    }
}

}  // namespace
}  // namespace moletrail
