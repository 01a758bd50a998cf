// The desktop's proxy while the tunnel is connected: with the setting
// "system_proxy" at socks or pac, the keeper points GNOME's and KDE's proxy
// settings at the tunnel once it is connected, and puts back what was there
// as soon as it is not (waiting, failed, stopped, the agent ending).
//
// Before it changes anything it writes a journal of the previous values
// ($XDG_STATE_HOME/moletrail/system-proxy.json, replaced atomically), and
// removes it once they are back; a journal found at start-up is what an
// agent that ended without putting them back left, and is put back first.
// A setting the user changed while the keeper held it is left as the user
// set it. Nothing here waits: the desktop's writes end on the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/supervisor.h"
#include "app/system_proxy_plan.h"
#include "platform/desktop/desktop_proxy.h"

namespace moletrail::app {

// The stored choice: "system_proxy" (default off) and "pac_domains".
struct SystemProxyChoice {
    SystemProxyMode mode = SystemProxyMode::kOff;
    std::vector<std::string> pacDomains;
};
SystemProxyChoice storedSystemProxyChoice();

// Whether a journal of settings to put back is there.
bool systemProxyJournalExists();
// Puts back what the journal records and, once that is written, removes
// the journal and the auto-config file. Entries of settings this program
// never writes, and settings the desktop does not take back, are logged
// once and dropped; the others are put back. `done` gets the reason of a
// failure (the journal is then kept: it could not be read or removed), or
// none; it may come before this returns. `desktop` lives until then.
void restoreSystemProxy(DesktopProxy& desktop,
                        std::function<void(std::optional<std::string> problem)> done);

class SystemProxyKeeper {
  public:
    using Opener = std::function<std::unique_ptr<DesktopProxy>(std::string& problem)>;
    explicit SystemProxyKeeper(Opener open = &DesktopProxy::open);

    // Reads the choice, and puts back what an earlier run left set.
    void start();
    // The tunnel's state changed.
    void follow(const TunnelStatus& status);
    // The stored choice may have changed.
    void settingsChanged();
    // The program ends: everything is put back, and the writes awaited.
    void finish();

  private:
    struct Held {
        SystemProxyMode mode;
        int port;
        std::vector<std::string> domains;
        bool operator==(const Held&) const = default;
    };

    std::optional<Held> wanted() const;
    void settle();
    void apply(const Held& wanted);
    void restore();
    DesktopProxy* desktop();

    Opener open_;
    std::unique_ptr<DesktopProxy> desktop_;
    bool openTried_ = false;
    SystemProxyChoice choice_;
    bool connected_ = false;
    int port_ = 0;
    // A journal of ours is on disk, and what it holds the desktop at; one
    // left by an earlier run holds it at something unknown, never wanted.
    bool holding_ = false;
    bool leftByEarlierRun_ = false;
    std::optional<Held> heldFor_;
    bool busy_ = false;           // a write is under way
    bool finishing_ = false;      // the program ends: nothing more is set
    bool restoreFailed_ = false;  // tried again at the next change of state
    std::optional<Held> applyFailed_;
};

}  // namespace moletrail::app
