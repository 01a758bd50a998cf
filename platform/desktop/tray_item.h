// The program's item in the desktop's panel: a StatusNotifierItem with its
// menu (dbusmenu), for panels that host them (KDE, XFCE, Cinnamon, MATE,
// Budgie, GNOME with the AppIndicator extension). The D-Bus code is a module,
// loaded only when a session bus may be there; it runs on the caller's GLib
// main context and never blocks it. The item is registered once a
// StatusNotifierWatcher is on the bus, and again when a new one appears
// (a panel that restarts); without one nothing is shown, and that is said
// once in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moletrail {

class TrayItem {
  public:
    struct Entry {
        enum class Kind { kAction, kChoice, kSeparator };
        Kind kind = Kind::kAction;
        // What a click on it reports; "" for a line that only tells.
        std::string key;
        std::string label;
        bool enabled = true;
        bool checked = false;  // a choice: the one chosen
    };
    struct View {
        // The item's status: "Active", "Passive" or "NeedsAttention".
        std::string status = "Active";
        std::string iconName;  // a themed icon's name
        std::string title;     // the item's title, and the tooltip's
        std::string tooltip;   // the tooltip's text, plain
        std::vector<Entry> menu;
    };
    struct Events {
        std::function<void(const std::string& key)> chosen;  // a menu entry was clicked
        std::function<void()> menuOpening;                   // the panel is about to show the menu
    };

    // Loads the module and starts connecting to the session bus. None when
    // no session bus may be there or the module is missing.
    static std::unique_ptr<TrayItem> connect(Events events);
    virtual ~TrayItem() = default;

    // What the item shows from now on. Returns at once.
    virtual void show(const View& view) = 0;
};

}  // namespace moletrail
