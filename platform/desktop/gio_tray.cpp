// The tray item: a StatusNotifierItem (org.kde.StatusNotifierItem at
// /StatusNotifierItem) and its menu (com.canonical.dbusmenu at /MenuBar),
// over GDBus on the caller's main context, every outgoing call
// asynchronous. It owns the name org.kde.StatusNotifierItem-PID-1 and
// registers it with org.kde.StatusNotifierWatcher, again whenever a new
// watcher takes that name (a panel that starts or restarts). The panel
// reads the properties and the menu from us; we only signal changes.
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_module.h"
#include "platform/desktop/gdbus_helper.h"

namespace {

namespace gdbus = moletrail::gdbus;
using Handle = moletrail::DesktopModule::TrayHandle;
using Event = moletrail::DesktopModule::Event;
using Text = moletrail::DesktopModule::Text;

// Values match the kind numbers the program passes in TrayEntry.
enum Kind { kAction = 0, kChoice = 1, kSeparator = 2 };

// One menu line; an empty key marks a line that reports no click.
struct Entry {
    std::string key;
    std::string label;
    int kind = kAction;
    bool enabled = true;
    bool checked = false;
    // Compares every field, so show sees any change in the menu.
    bool operator==(const Entry&) const = default;
};

// Everything the panel reads about the item; status starts as "Active".
struct View {
    std::string status = "Active";
    std::string iconName;
    std::string title;
    std::string tooltip;
    std::vector<Entry> menu;
};

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";

// Both exported interfaces are looked up from this description when the bus connects.
constexpr char kIntrospection[] = R"(<node>
 <interface name='org.kde.StatusNotifierItem'>
  <property name='Category' type='s' access='read'/>
  <property name='Id' type='s' access='read'/>
  <property name='Title' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='WindowId' type='i' access='read'/>
  <property name='IconName' type='s' access='read'/>
  <property name='IconPixmap' type='a(iiay)' access='read'/>
  <property name='IconThemePath' type='s' access='read'/>
  <property name='OverlayIconName' type='s' access='read'/>
  <property name='AttentionIconName' type='s' access='read'/>
  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
  <property name='ItemIsMenu' type='b' access='read'/>
  <property name='Menu' type='o' access='read'/>
  <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>
  <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>
  <signal name='NewTitle'/>
  <signal name='NewIcon'/>
  <signal name='NewAttentionIcon'/>
  <signal name='NewOverlayIcon'/>
  <signal name='NewToolTip'/>
  <signal name='NewStatus'><arg type='s'/></signal>
 </interface>
 <interface name='com.canonical.dbusmenu'>
  <property name='Version' type='u' access='read'/>
  <property name='TextDirection' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='IconThemePath' type='as' access='read'/>
  <method name='GetLayout'>
   <arg type='i' name='parentId' direction='in'/>
   <arg type='i' name='recursionDepth' direction='in'/>
   <arg type='as' name='propertyNames' direction='in'/>
   <arg type='u' name='revision' direction='out'/>
   <arg type='(ia{sv}av)' name='layout' direction='out'/>
  </method>
  <method name='GetGroupProperties'>
   <arg type='ai' name='ids' direction='in'/>
   <arg type='as' name='propertyNames' direction='in'/>
   <arg type='a(ia{sv})' name='properties' direction='out'/>
  </method>
  <method name='GetProperty'>
   <arg type='i' name='id' direction='in'/>
   <arg type='s' name='name' direction='in'/>
   <arg type='v' name='value' direction='out'/>
  </method>
  <method name='Event'>
   <arg type='i' name='id' direction='in'/>
   <arg type='s' name='eventId' direction='in'/>
   <arg type='v' name='data' direction='in'/>
   <arg type='u' name='timestamp' direction='in'/>
  </method>
  <method name='EventGroup'>
   <arg type='a(isvu)' name='events' direction='in'/>
   <arg type='ai' name='idErrors' direction='out'/>
  </method>
  <method name='AboutToShow'>
   <arg type='i' name='id' direction='in'/>
   <arg type='b' name='needUpdate' direction='out'/>
  </method>
  <method name='AboutToShowGroup'>
   <arg type='ai' name='ids' direction='in'/>
   <arg type='ai' name='updatesNeeded' direction='out'/>
   <arg type='ai' name='idErrors' direction='out'/>
  </method>
  <signal name='ItemsPropertiesUpdated'>
   <arg type='a(ia{sv})'/><arg type='a(ias)'/>
  </signal>
  <signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>
  <signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>
 </interface>
</node>)";

// Lets unique_ptr free the parsed introspection data.
struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

// Shared by the handle and each bus callback; Stoppable's stopped flag silences the program's
// callbacks after close.
struct State : gdbus::Stoppable {
    // The program's callbacks, and what it gave to pass them.
    struct {
        Text chosen;
        Event menuOpening;
        Text say;
        void* data;
    } program{};

    // Example: menu [a, b] gives a=1, b=2; after update [b, c] a click on 2 still means b and a
    // click on 1 matches nothing.
    View view;
    // Menu ids by entry key, kept across layouts, so that a click on a
    // layout the panel showed before an update still means its entry or
    // nothing. Entries without a key (lines that only tell, separators) get
    // ids by their place.
    std::map<std::string, gint32> ids;
    // Starts at 1 because id 0 is dbusmenu's root.
    gint32 nextId = 1;
    // Raised on each menu change; sent with LayoutUpdated and every GetLayout answer.
    guint32 revision = 1;

    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> introspection{
        g_dbus_node_info_new_for_xml(kIntrospection, nullptr)};
    gdbus::Bus bus;
    // Includes the process id so two running copies do not ask for the same name.
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Registration with the watcher is tried only while the name is held.
    bool nameOwned = false;
    // The no-watcher message is given once, until a registration succeeds again.
    bool toldNoWatcher = false;

    // Reports a line to the program, unless stopped.
    void tell(const std::string& line) const {
        if (!stopped()) program.say(line.c_str(), program.data);
    }
    // Marks stopped, then releases the bus held by this State.
    void stop() {
        Stoppable::stop();
        bus.release();
    }
};

using Shared = std::shared_ptr<State>;

// --- the menu -------------------------------------------------------------

std::string entryKey(const Entry& entry, std::size_t place) {
    // Keyless entries are keyed by place: a separator at index 2 gets "\n2", so it keeps its id
    // while it stays at that place.
    return entry.key.empty() ? "\n" + std::to_string(place) : entry.key;
}

// A new key takes nextId; ids are never removed, so a key that leaves and comes back gets its old
// id.
gint32 idOf(State& state, const std::string& key) {
    auto [found, added] = state.ids.try_emplace(key, state.nextId);
    if (added) ++state.nextId;
    return found->second;
}

// The entry with menu id `id`, or null.
const Entry* entryWithId(State& state, gint32 id) {
    // Searches the current menu only, so the id of an entry no longer shown gives null though the
    // map still holds it.
    for (std::size_t place = 0; place < state.view.menu.size(); ++place) {
        const Entry& entry = state.view.menu[place];
        const auto found = state.ids.find(entryKey(entry, place));
        if (found != state.ids.end() && found->second == id) return &entry;
    }
    return nullptr;
}

// A label as dbusmenu takes it: an underscore marks the access key, so a
// literal one is doubled.
std::string menuLabel(const std::string& label) {
    // "proxy_host" becomes "proxy__host", shown as one underscore with no access key.
    std::string escaped;
    for (char c : label) {
        escaped += c;
        if (c == '_') escaped += '_';
    }
    return escaped;
}

// Separators carry only their type; other entries carry label and enabled, and choices add radio
// toggles with state 1 or 0.
GVariant* entryProperties(const Entry& entry) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (entry.kind == kSeparator) {
        g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&properties);
    }
    g_variant_builder_add(&properties, "{sv}", "label",
                          g_variant_new_string(menuLabel(entry.label).c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    if (entry.kind == kChoice) {
        g_variant_builder_add(&properties, "{sv}", "toggle-type", g_variant_new_string("radio"));
        g_variant_builder_add(&properties, "{sv}", "toggle-state",
                              g_variant_new_int32(entry.checked ? 1 : 0));
    }
    return g_variant_builder_end(&properties);
}

// Tells the panel the root's children form its menu.
GVariant* rootProperties() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&properties);
}

// Entries have no submenus, so every child list is empty.
GVariant* noChildren() {
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
}

// (ia{sv}av): the root with its entries, or one entry. None for an
// unknown id.
GVariant* layoutOf(State& state, gint32 parent, gint32 depth) {
    // A non-root parent is answered with that entry alone.
    if (parent != 0) {
        const Entry* entry = entryWithId(state, parent);
        if (!entry) return nullptr;
        return g_variant_new("(i@a{sv}@av)", parent, entryProperties(*entry), noChildren());
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the root alone; any other depth includes every entry. Ids are handed out
    // here, as the panel first sees each entry.
    if (depth != 0) {
        for (std::size_t place = 0; place < state.view.menu.size(); ++place) {
            const Entry& entry = state.view.menu[place];
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}@av)", idOf(state, entryKey(entry, place)),
                                                entryProperties(entry), noChildren()));
        }
    }
    return g_variant_new("(i@a{sv}av)", 0, rootProperties(), &children);
}

// Each unknown id or property is answered as an invalid argument.
void returnError(GDBusMethodInvocation* invocation, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               message);
}

// The key a click on `id` reports: none for an entry that reports nothing
// (disabled, a line that only tells, another event than a click). False
// for an unknown id.
bool clickedKey(State& state, gint32 id, const char* eventId, std::string& key) {
    // Example: a click on id 3, enabled with key "p1", gives "p1"; a "hovered" event on it gives
    // an empty key and true.
    key.clear();
    // Root events are accepted and report nothing.
    if (id == 0) return true;
    const Entry* entry = entryWithId(state, id);
    if (!entry) return false;
    if (std::string(eventId) == "clicked" && entry->enabled) key = entry->key;
    return true;
}

// Tells the entries clicked, once the call is answered: what a click does
// may change the menu, or end the program.
void tellClicked(State& state, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // Checked before each call, because a callback may close the tray.
        if (!key.empty() && !state.stopped()) state.program.chosen(key.c_str(), state.program.data);
    }
}

// The panel is about to show the menu: the program may bring it up to date
// (a profile added meanwhile). Whether the layout changed.
bool aboutToShow(State& state) {
    // The program may call showView from menuOpening; a changed menu raises revision, which this
    // compares.
    const guint32 before = state.revision;
    if (!state.stopped()) state.program.menuOpening(state.program.data);
    return state.revision != before;
}

// The requested property names are ignored; every property is sent.
void getLayout(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    GVariant* layout = layoutOf(state, parent, depth);
    if (!layout) return returnError(invocation, "no such menu entry");
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", state.revision, layout));
}

// Unknown ids are left out of the answer rather than failing the call.
void getGroupProperties(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariantIter) ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
        if (id == 0) {
            g_variant_builder_add(&found, "(i@a{sv})", id, rootProperties());
        } else if (const Entry* entry = entryWithId(state, id)) {
            g_variant_builder_add(&found, "(i@a{sv})", id, entryProperties(*entry));
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
}

// Finds the root's or entry's properties, then the one asked for; unknown id or name fails.
void getProperty(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const Entry* entry = entryWithId(state, id);
    g_autoptr(GVariant) all = id == 0 ? rootProperties()
                              : entry ? entryProperties(*entry)
                                      : nullptr;
    // Sunk so g_autoptr's unref frees the floating dictionary.
    if (all) g_variant_ref_sink(all);
    g_autoptr(GVariant) value = all ? g_variant_lookup_value(all, property, nullptr) : nullptr;
    if (!value) return returnError(invocation, "no such menu entry or property");
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@v)", g_variant_new_variant(value)));
}

// Answered before tellClicked, since the program's reaction may change the menu or end the
// program.
void event(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* eventId = nullptr;
    g_variant_get(parameters, "(i&s@vu)", &id, &eventId, nullptr, nullptr);
    std::string key;
    if (!clickedKey(state, id, eventId, key)) return returnError(invocation, "no such menu entry");
    g_dbus_method_invocation_return_value(invocation, nullptr);
    tellClicked(state, {key});
}

// Unknown ids go back in idErrors while known events in the same call are still handled.
void eventGroup(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariantIter) events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::string> keys;
    gint32 id = 0;
    const gchar* eventId = nullptr;
    while (g_variant_iter_next(events, "(i&s@vu)", &id, &eventId, nullptr, nullptr)) {
        std::string key;
        if (clickedKey(state, id, eventId, key)) {
            keys.push_back(key);
        } else {
            g_variant_builder_add(&errors, "i", id);
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    tellClicked(state, keys);
}

// Only the root asks the program; other ids answer no change.
void aboutToShowOne(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    const bool changed = id == 0 && aboutToShow(state);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
}

// Asks the program once when the root is among the ids; the second array, idErrors, is always
// empty.
void aboutToShowGroup(State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    g_autoptr(GVariantIter) ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    bool root = false;
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) root = root || id == 0;
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    if (root && aboutToShow(state)) g_variant_builder_add(&updates, "i", 0);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
}

// Calls on /MenuBar are dispatched by name to these handlers.
constexpr gdbus::Method<State> kMenuMethods[] = {
    {"GetLayout", getLayout},
    {"GetGroupProperties", getGroupProperties},
    {"GetProperty", getProperty},
    {"Event", event},
    {"EventGroup", eventGroup},
    {"AboutToShow", aboutToShowOne},
    {"AboutToShowGroup", aboutToShowGroup},
};

// Fixed values: dbusmenu version 3, left to right, normal status, no icon theme paths.
constexpr gdbus::Property<State> kMenuProperties[] = {
    {"Version", [](const State&) { return g_variant_new_uint32(3); }},
    {"TextDirection", [](const State&) { return g_variant_new_string("ltr"); }},
    {"Status", [](const State&) { return g_variant_new_string("normal"); }},
    {"IconThemePath", [](const State&) { return g_variant_new_strv(nullptr, 0); }},
};

constexpr gdbus::Interface<State> kMenu{kMenuInterface, kMenuMethods, kMenuProperties};

// --- the item -------------------------------------------------------------

// Panels take a tooltip's text as markup (a subset of HTML): the three
// characters that would start markup are escaped, the rest stays as it is
// (not every panel knows XML's other entities).
std::string tooltipMarkup(const std::string& text) {
    // Example: "a<b & c" becomes "a&lt;b &amp; c"; quotes pass through.
    std::string markup;
    for (char c : text) {
        if (c == '&') {
            markup += "&amp;";
        } else if (c == '<') {
            markup += "&lt;";
        } else if (c == '>') {
            markup += "&gt;";
        } else {
            markup += c;
        }
    }
    return markup;
}

// The icon goes by name only, never as pixel data.
GVariant* noPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Serves both IconName and AttentionIconName, so a status of attention keeps the same icon.
GVariant* iconNameOf(const State& state) {
    return g_variant_new_string(state.view.iconName.c_str());
}

GVariant* noText(const State&) {
    return g_variant_new_string("");
}

// Each value is built from the current view when the panel reads it.
constexpr gdbus::Property<State> kItemProperties[] = {
    {"Category", [](const State&) { return g_variant_new_string("ApplicationStatus"); }},
    {"Id", [](const State&) { return g_variant_new_string("moletrail"); }},
    {"Title", [](const State& state) { return g_variant_new_string(state.view.title.c_str()); }},
    {"Status", [](const State& state) { return g_variant_new_string(state.view.status.c_str()); }},
    {"WindowId", [](const State&) { return g_variant_new_int32(0); }},
    {"IconName", iconNameOf},
    {"AttentionIconName", iconNameOf},
    {"IconPixmap", [](const State&) { return noPixmaps(); }},
    {"IconThemePath", noText},
    {"OverlayIconName", noText},
    {"ToolTip",
     [](const State& state) {
         // The tooltip is icon name, no pixmaps, title as heading and the escaped tooltip as body.
         const View& view = state.view;
         return g_variant_new("(s@a(iiay)ss)", view.iconName.c_str(), noPixmaps(),
                              view.title.c_str(), tooltipMarkup(view.tooltip).c_str());
     }},
    {"ItemIsMenu", [](const State&) { return g_variant_new_boolean(TRUE); }},
    {"Menu", [](const State&) { return g_variant_new_object_path(kMenuPath); }},
};

// The menu is the item's only action: a click shows it (ItemIsMenu).
constexpr gdbus::Method<State> kItemMethods[] = {
    {"ContextMenu", gdbus::answerNothing<State>},
    {"Activate", gdbus::answerNothing<State>},
    {"SecondaryActivate", gdbus::answerNothing<State>},
    {"Scroll", gdbus::answerNothing<State>},
};

constexpr gdbus::Interface<State> kItem{kItemInterface, kItemMethods, kItemProperties};

// When nothing is sent, a floating parameter is sunk and unreffed; otherwise emit_signal consumes
// it.
void emit(State& state, const char* path, const char* interface, const char* signal,
          GVariant* parameters = nullptr) {
    if (!state.bus || state.stopped()) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(state.bus.get(), nullptr, path, interface, signal, parameters,
                                  nullptr);
}

// --- registration ---------------------------------------------------------

void onRegistered(const Shared& state, GVariant* reply, const GError* error) {
    // Success resets toldNoWatcher, so a later absence is told again.
    if (reply) {
        state->toldNoWatcher = false;
        state->tell("The tray item is shown: the panel's StatusNotifierWatcher took it");
        return;
    }
    // With NO_AUTO_START a missing watcher shows as either of these errors.
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (absent) {
        if (!state->toldNoWatcher) {
            state->toldNoWatcher = true;
            state->tell(
                "No StatusNotifierWatcher on the session bus (a panel without a tray, or GNOME "
                "without the AppIndicator extension): no tray item; notices tell the state");
        }
    } else {
        state->tell(std::string("The panel's StatusNotifierWatcher did not take the tray item: ") +
                    error->message);
    }
}

// Tried when the name is acquired and when a watcher appears; NO_AUTO_START keeps the bus from
// starting a watcher.
void registerWithWatcher(const Shared& state) {
    if (!state->bus || !state->nameOwned || state->stopped()) return;
    gdbus::call(state, state->bus.get(), kWatcher, "/StatusNotifierWatcher", kWatcher,
                "RegisterStatusNotifierItem", g_variant_new("(s)", state->name.c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NO_AUTO_START, onRegistered);
}

// NameOwnerChanged carries name, old owner, new owner; an empty new owner means the watcher left,
// so nothing is sent.
void onWatcherOwner(const Shared& state, GVariant* parameters) {
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    if (newOwner && *newOwner) registerWithWatcher(state);
}

// Holding the name is what lets the watcher accept the item.
void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    const Shared& state = gdbus::held<State>(data);
    state->nameOwned = true;
    registerWithWatcher(state);
}

void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
    State& state = *gdbus::held<State>(data);
    // Told only when the name had been held.
    if (state.nameOwned) state.tell("The tray item lost its name on the session bus");
    state.nameOwned = false;
}

// Objects are exported and the watcher subscription made before the name is requested, so a panel
// that sees the name finds both objects; registration follows from onNameAcquired.
void onSessionBus(const Shared& state, gdbus::Ref<GDBusConnection> connection,
                  const GError* error) {
    if (!connection) {
        state->tell(std::string("No tray item: the session bus does not answer: ") +
                    error->message);
        return;
    }
    gdbus::Bus& bus = state->bus;
    bus.hold(std::move(connection));
    GDBusNodeInfo* introspection = state->introspection.get();
    bus.exportObject(kItemPath, g_dbus_node_info_lookup_interface(introspection, kItemInterface),
                     kItem, state);
    bus.exportObject(kMenuPath, g_dbus_node_info_lookup_interface(introspection, kMenuInterface),
                     kMenu, state);
    bus.subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                  "/org/freedesktop/DBus", kWatcher, state, onWatcherOwner);
    bus.ownName(state->name.c_str(), state, onNameAcquired, onNameLost);
}

// Sends only what changed: a new tooltip alone emits NewToolTip; a new menu emits LayoutUpdated
// with the raised revision for the root, 0.
void show(State& state, View view) {
    const View before = std::move(state.view);
    state.view = std::move(view);
    const View& now = state.view;
    if (now.menu != before.menu) {
        ++state.revision;
        emit(state, kMenuPath, kMenuInterface, "LayoutUpdated",
             g_variant_new("(ui)", state.revision, 0));
    }
    if (now.status != before.status) {
        emit(state, kItemPath, kItemInterface, "NewStatus",
             g_variant_new("(s)", now.status.c_str()));
    }
    if (now.iconName != before.iconName) {
        emit(state, kItemPath, kItemInterface, "NewIcon");
        emit(state, kItemPath, kItemInterface, "NewAttentionIcon");
    }
    if (now.title != before.title) emit(state, kItemPath, kItemInterface, "NewTitle");
    // ToolTip carries icon, title and text, so a change to any of them renews it.
    if (now.title != before.title || now.tooltip != before.tooltip ||
        now.iconName != before.iconName)
        emit(state, kItemPath, kItemInterface, "NewToolTip");
}

// --- the entry points -----------------------------------------------------

Handle* startTray(Text chosen, Event menuOpening, Text say, void* data) {
    // The bus comes asynchronously; the handle is returned at once, and views shown before it are
    // stored and read once the objects are exported.
    const auto state = std::make_shared<State>();
    state->program = {chosen, menuOpening, say, data};
    gdbus::getBus(G_BUS_TYPE_SESSION, state, onSessionBus);
    return gdbus::open<Handle>(state);
}

void showView(Handle* handle, const char* status, const char* iconName, const char* title,
              const char* tooltip, const moletrail::DesktopModule::TrayEntry* entries, int count) {
    // Entries are copied, so the caller's array need not outlive the call.
    View view{status, iconName, title, tooltip, {}};
    for (int i = 0; i < count; ++i) {
        view.menu.push_back(Entry{entries[i].key, entries[i].label, entries[i].kind,
                                  entries[i].enabled != 0, entries[i].checked != 0});
    }
    show(*gdbus::stateOf<State>(handle), std::move(view));
}

}  // namespace

// Start, show and close, as the desktop module calls them.
extern const moletrail::DesktopModule::Tray kTrayEntries{startTray, showView,
                                                         gdbus::close<State, Handle>};
