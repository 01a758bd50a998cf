#include "app/tray_presenter.h"

#include <gtest/gtest.h>

#include <string>

namespace moletrail::app {
namespace {

const TrayItem::Entry* entryWithKey(const TrayItem::View& view, const std::string& key) {
    for (const auto& entry : view.menu) {
        if (entry.key == key) return &entry;
    }
    return nullptr;
}

// What the panel is asked to draw attention to: a person is needed (a
// dialog asks, or the tunnel failed), not a tunnel that merely tries.
TEST(TrayPresenter, AttentionOnlyWhenThePersonIsNeeded) {
    struct Row {
        const char* name;
        TunnelState state;
        const char* waitingFor;
        const char* status;
    };
    const Row rows[] = {
        {"connecting", TunnelState::kConnecting, "", "Active"},
        {"asking for the password", TunnelState::kConnecting, "password", "NeedsAttention"},
        {"waiting to retry", TunnelState::kWaiting, "", "Active"},
        {"failed", TunnelState::kFailed, "", "NeedsAttention"},
        // Passive would let a panel hide it, and Connect is in its menu.
        {"stopped", TunnelState::kStopped, "", "Active"},
    };
    for (const Row& row : rows) {
        TunnelStatus status;
        status.state = row.state;
        status.waitingFor = row.waitingFor;
        EXPECT_EQ(trayView(status, {}, "", false).status, row.status) << row.name;
    }
    TunnelStatus asking;
    asking.state = TunnelState::kConnecting;
    asking.waitingFor = "passphrase";
    EXPECT_NE(
        trayView(asking, {}, "", false).tooltip.find("Waiting for your passphrase in the dialog"),
        std::string::npos);
}

// Each profile's entry comes back from a click as that profile, whatever its
// id holds; keys that name nothing are ignored.
TEST(TrayPresenter, ProfileEntriesComeBackAsTheirProfile) {
    const std::vector<StoredProfile> profiles = {
        {"6F1C2B7E-0000-4000-8000-000000000001", "office", "me@host:22"},
        {"id:with:colons", "", "me@other:2222"},
    };
    const auto view = trayView(TunnelStatus{}, profiles, profiles[1].id, false);
    for (const auto& profile : profiles) {
        const auto* entry = entryWithKey(view, "profile:" + profile.id);
        ASSERT_NE(entry, nullptr) << profile.id;
        EXPECT_EQ(entry->checked, profile.id == profiles[1].id);
        EXPECT_EQ(entry->label, profile.name.empty() ? profile.destination : profile.name);
        const auto choice = trayChoice(entry->key);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->command, TrayChoice::Command::kUseProfile);
        EXPECT_EQ(choice->profileId, profile.id);
    }
    for (const char* key : {"", "profile:", "Connect", "quit "}) {
        EXPECT_FALSE(trayChoice(key)) << key;
    }
}

// Another profile's tunnel that is up shows in its entry; the one in use
// and stopped ones show their name alone.
TEST(TrayPresenter, OtherTunnelsShowTheirStateBesideTheirProfile) {
    const std::vector<StoredProfile> profiles = {
        {"A", "home", "me@home:22"}, {"B", "work", "me@work:22"}, {"C", "db", "me@db:22"}};
    TunnelStatus home, work, db;
    home.profileId = "A";
    home.state = TunnelState::kConnected;
    home.port = 7070;
    work.profileId = "B";
    work.state = TunnelState::kConnected;
    work.port = 7071;
    db.profileId = "C";
    db.state = TunnelState::kStopped;
    auto view = trayView(home, profiles, "A", false, {home, work, db});
    EXPECT_EQ(entryWithKey(view, "profile:A")->label, "home");
    EXPECT_EQ(entryWithKey(view, "profile:B")->label, "work (connected, 127.0.0.1:7071)");
    EXPECT_EQ(entryWithKey(view, "profile:C")->label, "db");
    work.state = TunnelState::kWaiting;
    view = trayView(home, profiles, "A", false, {home, work, db});
    EXPECT_EQ(entryWithKey(view, "profile:B")->label, "work (waiting)");
}

// The window's program keeps a copied address on the clipboard: without it
// (or without a port yet) there is nothing to copy.
TEST(TrayPresenter, CopyProxyAddressNeedsTheWindowsProgramAndAPort) {
    TunnelStatus status;
    status.state = TunnelState::kConnected;
    status.port = 7070;
    EXPECT_EQ(entryWithKey(trayView(status, {}, "", false), "copy"), nullptr);
    const auto withWindow = trayView(status, {}, "", true);
    const auto* copy = entryWithKey(withWindow, "copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->enabled);
    status.port = 0;
    const auto noPort = trayView(status, {}, "", true);
    ASSERT_NE(entryWithKey(noPort, "copy"), nullptr);
    EXPECT_FALSE(entryWithKey(noPort, "copy")->enabled);
    EXPECT_EQ(trayChoice("copy")->command, TrayChoice::Command::kCopyAddress);
}

}  // namespace
}  // namespace moletrail::app
