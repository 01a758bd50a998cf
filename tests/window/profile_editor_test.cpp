#include "window/profile_editor.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "handover/text_encodings.h"
#include "platform/model/preference_store.h"
#include "platform/model/uuid.h"
#include "platform/model/value.h"

namespace moletrail {
namespace {

namespace fs = std::filesystem;

// One store and keychain file for the test program (the standard store is
// opened once), emptied before each test.
class ProfileEditorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("profile-editor-" + newUUIDString());
        fs::create_directories(dir_);
        ::setenv("MOLETRAIL_PREFERENCES", (dir_ / "prefs.plist").c_str(), 1);
        ::setenv("MOLETRAIL_KEYCHAIN", ("file:" + (dir_ / "keychain.plist").string()).c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
        ::setenv("USER", "local", 1);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        for (const char* key :
             {"proxies", "profile_names", "profile_tunnels", "activated_server"}) {
            ASSERT_EQ(standardPreferences().removeObject(key), PreferenceStatus::kOk);
        }
    }

    // Each change the service tells a running main application of.
    std::vector<std::string> told_;
    ProfileService service_{[this](const std::string& command) -> std::optional<std::string> {
        told_.push_back(command);
        return std::nullopt;
    }};

    // The stored profile of that id.
    ProfileEntry stored(const std::string& id) {
        for (ProfileEntry& entry : service_.list()) {
            if (fieldText(entry.profile->proxy_id()) == id) return std::move(entry);
        }
        ADD_FAILURE() << "no profile " << id;
        return {};
    }

    static fs::path dir_;
};

fs::path ProfileEditorTest::dir_;

ProfileChanges server(const char* host, int port = 22) {
    ProfileChanges changes;
    changes.host = host;
    changes.port = port;
    return changes;
}

// A row shows a stored profile; saving it back as it is changes nothing it
// was not asked to (a relay of each type keeps its type, no user stays no
// user, the tunnel's options come back).
TEST_F(ProfileEditorTest, AProfileSavedBackFromItsRowIsUnchanged) {
    std::vector<std::string> ids;
    ProfileChanges relay = server("h");
    relay.user = "u";
    relay.proxy = "socks";  // not socks5
    relay.proxyHost = "r";
    relay.proxyPort = 1080;
    ids.push_back(service_.add(relay, "w", {}).id);
    ::unsetenv("USER");
    ids.push_back(service_.add(server("h", 2222), "", {}).id);
    ::setenv("USER", "local", 1);
    TunnelOptions tunnel;
    tunnel.localPort = 7071;
    tunnel.socks = false;
    tunnel.jump = "ops@bastion:2222";
    tunnel.localForwards = {"5432:db:5432", "[::1]:8080:web:80"};
    tunnel.remoteForwards = {"9000:localhost:3000"};
    ids.push_back(service_.add(server("db.example"), "db", tunnel).id);

    for (const ProfileEntry& entry : service_.list()) {
        const ProfileRow row = profileRow(entry);
        SCOPED_TRACE(row.title);
        const ProfileEntry before = stored(row.id);
        saveForm(service_, row.form, row.id);
        const ProfileEntry after = stored(row.id);
        ASSERT_TRUE(before.profile && after.profile);
        EXPECT_TRUE(*after.profile == *before.profile);
        EXPECT_EQ(after.name, before.name);
        EXPECT_EQ(after.tunnel, before.tunnel);
    }
    const auto rows = service_.list();
    EXPECT_EQ(profileRow(rows[0]).form.proxy, "socks");
    EXPECT_EQ(profileRow(rows[1]).form.user, "");
    EXPECT_EQ(profileRow(rows[1]).title, "h:2222");
    EXPECT_EQ(profileRow(rows[2]).form.localForwards, "5432:db:5432, [::1]:8080:web:80");
    EXPECT_EQ(profileRow(rows[2]).form.socks, "off");
}

// A form edits the profile in place; an emptied field takes the profile back
// to the default (no relay, the global port, no jump host, no name).
TEST_F(ProfileEditorTest, AFormReplacesWhatTheProfileHad) {
    TunnelOptions tunnel;
    tunnel.localPort = 7071;
    tunnel.jump = "bastion";
    tunnel.localForwards = {"5432:db:5432"};
    ProfileChanges relay = server("h");
    relay.proxy = "http";
    relay.proxyHost = "r";
    relay.proxyPort = 8080;
    tunnel.jump.clear();  // a relay and a jump host do not go together
    const std::string id = service_.add(relay, "named", tunnel).id;
    told_.clear();

    ProfileForm form = profileRow(service_.list().front()).form;
    form.name = "";
    form.proxy = "none";
    form.localPort = "";
    form.localForwards = "";
    form.jump = "bastion";
    form.host = "h2";
    const ProfileOutcome outcome = saveForm(service_, form, id);
    EXPECT_EQ(outcome.id, id);
    const ProfileEntry entry = std::move(service_.list().front());
    EXPECT_EQ(entry.name, "");
    EXPECT_FALSE(boolValue(entry.profile->proxy_command()));
    EXPECT_EQ(fieldText(entry.profile->ssh_host()), "h2");
    TunnelOptions wanted;
    wanted.jump = "bastion";
    EXPECT_EQ(entry.tunnel, wanted);
    // A running main application connects the profile again with them.
    EXPECT_EQ(told_, std::vector<std::string>{"use"});
}

// The field a refusal names is the one shown beside it; nothing is stored.
TEST_F(ProfileEditorTest, RefusalsNameTheirFieldAndStoreNothing) {
    ProfileForm form;
    form.host = "h.example";
    form.port = "22";
    form.auth = "password";
    form.proxy = "none";
    struct Case {
        const char* name;
        void (*change)(ProfileForm&);
        const char* field;
    };
    const Case cases[] = {
        {"port", [](ProfileForm& f) { f.port = "22x"; }, "port"},
        {"host", [](ProfileForm& f) { f.host = "bad host!"; }, "host"},
        {"key", [](ProfileForm& f) { f.auth = "key"; }, "key"},
        {"a key that is no file or imported key",
         [](ProfileForm& f) {
             f.auth = "key";
             f.key = "/no/such/key";
         },
         "key"},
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
        {"two forwards on one port",
         [](ProfileForm& f) { f.localForwards = "5432:db:5432 5432:db2:5432"; }, "local-forwards"},
        {"a remote forward", [](ProfileForm& f) { f.remoteForwards = "9000:-oops:1"; },
         "remote-forwards"},
        {"jump host", [](ProfileForm& f) { f.jump = "-oProxyCommand=x"; }, "jump"},
        {"the server as its own jump host", [](ProfileForm& f) { f.jump = "h.example"; }, "jump"},
        {"nothing to carry", [](ProfileForm& f) { f.socks = "off"; }, "socks"},
        {"a jump host beside a relay",
         [](ProfileForm& f) {
             f.proxy = "http";
             f.proxyHost = "r";
             f.proxyPort = "8080";
             f.jump = "bastion";
         },
         "jump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileForm changed = form;
        c.change(changed);
        try {
            saveForm(service_, changed, std::nullopt);
            ADD_FAILURE() << "saved";
        } catch (const ProfileError& error) {
            EXPECT_EQ(error.field(), c.field) << error.what();
        }
    }
    EXPECT_TRUE(service_.list().empty());
    // Without a user, $USER is the profile's.
    saveForm(service_, form, std::nullopt);
    EXPECT_EQ(fieldText(service_.list().front().profile->ssh_user()), "local");
}

// A secret stored from the window is the profile's, the main application is
// told, and a secret the helpers could not pass on is refused.
TEST_F(ProfileEditorTest, SecretsAreStoredForTheirOwnerAndTold) {
    ProfileChanges changes = server("s.example");
    changes.user = "ann";
    const std::string id = service_.add(changes, "", {}).id;
    told_.clear();
    const auto secret = [](const char* text) {
        return [text](const std::string&) { return std::string(text); };
    };
    const ProfileOutcome stored = service_.storeSecret(id, SecretOwner::kProfile, secret("pw"));
    ASSERT_EQ(stored.said.size(), 1u);
    EXPECT_NE(stored.said[0].find("password stored for ann@s.example:22"), std::string::npos);
    EXPECT_EQ(told_, std::vector<std::string>{"secret"});
    for (const char* refused : {"", "a\nb"}) {
        EXPECT_THROW(service_.storeSecret(id, SecretOwner::kProfile, secret(refused)),
                     ProfileError);
    }
    EXPECT_THROW(service_.storeSecret(id, SecretOwner::kJumpHost, secret("pw")), ProfileError);
    const ProfileOutcome deleted = service_.deleteSecret(id, SecretOwner::kProfile);
    EXPECT_NE(deleted.said.at(0).find("deleted the stored secret of ann@s.example:22"),
              std::string::npos);
    EXPECT_EQ(service_.deleteSecret(id, SecretOwner::kProfile).said.at(0),
              "nothing was stored for ann@s.example:22");
}

// A main application that could not be told is a warning beside the change,
// which is made.
TEST_F(ProfileEditorTest, AnAgentNotToldIsAWarningNotAFailure) {
    const ProfileService unreachable(
        [](const std::string&) -> std::optional<std::string> { return "it did not answer"; });
    const std::string id = unreachable.add(server("h"), "", {}).id;
    const ProfileOutcome used = unreachable.use(id);
    EXPECT_FALSE(used.failure);
    EXPECT_EQ(used.warnings,
              std::vector<std::string>{"the main application was not told: it did not answer"});
    EXPECT_TRUE(service_.list().front().inUse);
}

}  // namespace
}  // namespace moletrail
