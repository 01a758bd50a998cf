// The tray module: a StatusNotifierItem (org.kde.StatusNotifierItem at
// /StatusNotifierItem) and its menu (com.canonical.dbusmenu at /MenuBar),
// over GDBus on the caller's main context, every outgoing call
// asynchronous. It owns the name org.kde.StatusNotifierItem-PID-1 and
// registers it with org.kde.StatusNotifierWatcher, again whenever a new
// watcher takes that name (a panel that starts or restarts). The panel
// reads the properties and the menu from us; we only signal changes.
#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/glib_carried.h"

namespace {

using moletrail::carry;
using moletrail::dropCarried;
using moletrail::held;
using moletrail::take;

using Text = void (*)(const char* text, void* data);
using Event = void (*)(void* data);

// As tray_item.cpp passes them.
struct ModuleEntry {
    // Borrowed C strings from the caller; moletrail_tray_show copies each into an Entry before it
    // returns.
    const char* key;
    const char* label;
    // Takes the values of Kind below; the number is copied into Entry.kind as it stands.
    int kind;  // 0 action, 1 choice, 2 separator
    // Any nonzero value counts as true, in both this field and checked.
    int enabled;
    int checked;
};
// Its values match ModuleEntry.kind, so a passed kind is used without conversion.
enum Kind { kAction = 0, kChoice = 1, kSeparator = 2 };

// One menu line as the module keeps it, owning its own strings.
struct Entry {
    std::string key;
    std::string label;
    int kind = kAction;
    bool enabled = true;
    bool checked = false;
    // The defaulted comparison covers all five fields, so show sees any change to a key, label,
    // kind, enabled or checked flag as a menu change.
    bool operator==(const Entry&) const = default;
};

// Everything the panel can read about the item; show swaps in a whole View and signals only the
// parts that differ.
struct View {
    // Sent as the item's Status property and in NewStatus; a View built by moletrail_tray_show
    // always replaces it with the caller's status.
    std::string status = "Active";
    std::string iconName;
    std::string title;
    std::string tooltip;
    std::vector<Entry> menu;
};

// Used both as the watcher's bus name and as its interface name in registerWithWatcher and in the
// NameOwnerChanged filter.
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";

// Describes both interfaces to GDBus; onSessionBus looks each one up here when it registers the
// two objects, so a method or property served by the handlers must also be listed here.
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

// Shared by every callback through one shared_ptr; each pending call, registration and
// subscription holds its own reference, so the State can outlive the module handle.
struct State {
    // The callbacks and their data are called without a null check, so moletrail_tray_start must
    // be given real functions.
    Text chosen = nullptr;
    Event menuOpening = nullptr;
    Text say = nullptr;
    void* data = nullptr;
    // Set by moletrail_tray_stop; once true, no callback reaches the program and emit sends no
    // signal.
    bool stopped = false;

    View view;
    // Menu ids by entry key, kept across layouts, so that a click on a
    // layout the panel showed before an update still means its entry or
    // nothing. Entries without a key (lines that only tell, separators) get
    // ids by their place.
    std::map<std::string, gint32> ids;
    // Starts at 1 because id 0 is the menu root in dbusmenu; ids are never reused, since entries
    // are never erased from ids.
    gint32 nextId = 1;
    // Bumped by show on every menu change and returned by GetLayout; aboutToShow compares it
    // before and after the program's callback.
    guint32 revision = 1;

    // Cancelled in moletrail_tray_stop, which ends the pending session bus lookup and registration
    // calls with G_IO_ERROR_CANCELLED.
    GCancellable* cancellable = g_cancellable_new();
    GDBusNodeInfo* introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Null until onSessionBus succeeds; from then the State owns a reference, released in the
    // destructor.
    GDBusConnection* bus = nullptr;
    // One name per process, e.g. process 4242 gets org.kde.StatusNotifierItem-4242-1;
    // registerWithWatcher sends this name to the watcher.
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // The four GDBus ids stay 0 until onSessionBus sets them; moletrail_tray_stop only releases
    // the nonzero ones.
    guint itemObject = 0;
    guint menuObject = 0;
    guint watcherSubscription = 0;
    guint nameOwner = 0;
    // True from onNameAcquired until onNameLost; registration with the watcher waits for it.
    bool nameOwned = false;
    // Keeps the "no watcher" line to one telling per absence: onRegistered sets it when it tells,
    // and a successful registration clears it.
    bool toldNoWatcher = false;

    // Runs when the last carried reference goes, which may be after moletrail_tray_stop has
    // deleted the module.
    ~State() {
        if (bus) g_object_unref(bus);
        g_dbus_node_info_unref(introspection);
        g_object_unref(cancellable);
    }
    // Silent after stop, so no line reaches a program that has ended the tray.
    void tell(const std::string& line) const {
        if (!stopped) say(line.c_str(), data);
    }
};

using Shared = std::shared_ptr<State>;

// --- the menu -------------------------------------------------------------

std::string entryKey(const Entry& entry, std::size_t place) {
    // An entry without a key is keyed by a newline and its place, e.g. a keyless line at place 2
    // becomes "\n2" and shares its id with whatever keyless line stands at place 2 in a later
    // menu.
    return entry.key.empty() ? "\n" + std::to_string(place) : entry.key;
}

gint32 idOf(State& state, const std::string& key) {
    // try_emplace only inserts when the key is new, so a known key keeps its id; e.g. keys "a" and
    // "b" get 1 and 2, and a later layout with "c" and "a" gives "c" 3 and "a" still 1.
    auto [found, added] = state.ids.try_emplace(key, state.nextId);
    if (added) ++state.nextId;
    return found->second;
}

// The entry with menu id `id`, or null.
const Entry* entryWithId(State& state, gint32 id) {
    // A linear scan over the current menu, so an id whose entry has left the menu finds nothing;
    // an entry only has an id once a layout with children has been built by layoutOf.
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
    // E.g. "Save_as" becomes "Save__as", which the panel shows again as "Save_as" with no access
    // key.
    std::string escaped;
    for (char c : label) {
        escaped += c;
        if (c == '_') escaped += '_';
    }
    return escaped;
}

// Returns a floating a{sv}; the callers' "@" formats or ref_sink take ownership of it.
GVariant* entryProperties(const Entry& entry) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // A separator carries only its type: no label, enabled flag or toggle.
    if (entry.kind == kSeparator) {
        g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
        return g_variant_builder_end(&properties);
    }
    g_variant_builder_add(&properties, "{sv}", "label",
                          g_variant_new_string(menuLabel(entry.label).c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    // Only choices get a radio toggle; toggle-state is 1 for the checked choice and 0 for the
    // others, while actions have no toggle at all.
    if (entry.kind == kChoice) {
        g_variant_builder_add(&properties, "{sv}", "toggle-type", g_variant_new_string("radio"));
        g_variant_builder_add(&properties, "{sv}", "toggle-state",
                              g_variant_new_int32(entry.checked ? 1 : 0));
    }
    return g_variant_builder_end(&properties);
}

// The root's properties: children-display tells the panel that the root opens a submenu of the
// entries.
GVariant* rootProperties() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&properties);
}

// Every entry is a leaf, so each is sent with this empty child list.
GVariant* noChildren() {
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
}

// (ia{sv}av): the root with its entries, or one entry. None for an
// unknown id.
GVariant* layoutOf(State& state, gint32 parent, gint32 depth) {
    // A nonzero parent asks for that entry alone, always without children; an id not in the
    // current menu gives null and GetLayout answers with an error.
    if (parent != 0) {
        const Entry* entry = entryWithId(state, parent);
        if (!entry) return nullptr;
        return g_variant_new("(i@a{sv}@av)", parent, entryProperties(*entry), noChildren());
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A depth of 0 asks for the root without its children; any other depth, including a negative
    // one, gets every entry, and idOf gives new keys their ids here.
    if (depth != 0) {
        for (std::size_t place = 0; place < state.view.menu.size(); ++place) {
            const Entry& entry = state.view.menu[place];
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}@av)", idOf(state, entryKey(entry, place)),
                                                entryProperties(entry), noChildren()));
        }
    }
    // Menu ids are assigned during the loop above, so they exist for the later Event, GetProperty
    // and GetGroupProperties calls that refer to them.
    return g_variant_new("(i@a{sv}av)", 0, rootProperties(), &children);
}

void returnError(GDBusMethodInvocation* invocation, const char* message) {
    // Every menu lookup failure in this file answers with InvalidArgs and the given message.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               message);
}

// The key a click on `id` reports: none for an entry that reports nothing
// (disabled, a line that only tells, another event than a click). False
// for an unknown id.
bool clickedKey(State& state, gint32 id, const char* eventId, std::string& key) {
    // Cleared first, so every path that returns true leaves either the entry's key or an empty
    // string.
    key.clear();
    // A click on the root is accepted but reports no key.
    if (id == 0) return true;
    const Entry* entry = entryWithId(state, id);
    if (!entry) return false;
    // Only a "clicked" event on an enabled entry yields a key; a keyless entry yields its empty
    // key and so reports nothing.
    if (std::string(eventId) == "clicked" && entry->enabled) key = entry->key;
    return true;
}

// Tells the entries clicked, once the call is answered: what a click does
// may change the menu, or end the program.
void tellClicked(State& state, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        // stopped is checked before each key, because an earlier chosen callback may have stopped
        // the tray.
        if (!key.empty() && !state.stopped) state.chosen(key.c_str(), state.data);
    }
}

// The panel is about to show the menu: the program may bring it up to date
// (a profile added meanwhile). Whether the layout changed.
bool aboutToShow(State& state) {
    // E.g. at revision 4, a callback that adds an entry calls moletrail_tray_show, show bumps the
    // revision to 5, and this returns true.
    const guint32 before = state.revision;
    // The callback runs synchronously, before the reply is sent, so any menu it shows is already
    // in place when the panel asks for the layout again.
    if (!state.stopped) state.menuOpening(state.data);
    return state.revision != before;
}

void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // One handler for every dbusmenu method, told apart by name; each branch sends exactly one
    // reply.
    State& state = held<State>(data);
    const std::string name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = 0;
        // A null pointer for the "@as" argument skips the property names: every layout carries all
        // properties.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
        GVariant* layout = layoutOf(state, parent, depth);
        // The error is returned before a reply is built, so the invocation is answered once.
        if (!layout) return returnError(invocation, "no such menu entry");
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", state.revision, layout));
    } else if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        // Ids not found in the current menu are left out of the answer without an error; id 0 gets
        // the root's properties.
        g_variant_get(parameters, "(ai@as)", &ids, nullptr);
        GVariantBuilder found;
        g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        // g_variant_iter_next returns false at the end of the array, which also ends the loop on
        // an empty id list.
        while (g_variant_iter_next(ids, "i", &id)) {
            if (id == 0) {
                g_variant_builder_add(&found, "(i@a{sv})", id, rootProperties());
            } else if (const Entry* entry = entryWithId(state, id)) {
                g_variant_builder_add(&found, "(i@a{sv})", id, entryProperties(*entry));
            }
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        // "&s" borrows the string from parameters, which remains valid for the whole call.
        g_variant_get(parameters, "(i&s)", &id, &property);
        const Entry* entry = entryWithId(state, id);
        GVariant* all = id == 0 ? rootProperties() : entry ? entryProperties(*entry) : nullptr;
        // All properties are built and sunk so the floating builder result is owned, then the one
        // asked for is looked up and the rest released.
        if (all) g_variant_ref_sink(all);
        GVariant* value = all ? g_variant_lookup_value(all, property, nullptr) : nullptr;
        if (all) g_variant_unref(all);
        if (!value) return returnError(invocation, "no such menu entry or property");
        // The out argument has type v, so the looked-up value is wrapped in one more variant; the
        // owned reference from the lookup is dropped after.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@v)", g_variant_new_variant(value)));
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* eventId = nullptr;
        g_variant_get(parameters, "(i&s@vu)", &id, &eventId, nullptr, nullptr);
        std::string key;
        // An unknown id answers with an error and reports no click.
        if (!clickedKey(state, id, eventId, key))
            return returnError(invocation, "no such menu entry");
        // The reply goes out before the program is told, as tellClicked requires.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        tellClicked(state, {key});
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::string> keys;
        gint32 id = 0;
        const gchar* eventId = nullptr;
        // Each event is judged alone: unknown ids go to idErrors, the rest keep their order in
        // keys, with empty keys skipped later by tellClicked.
        while (g_variant_iter_next(events, "(i&s@vu)", &id, &eventId, nullptr, nullptr)) {
            std::string key;
            if (clickedKey(state, id, eventId, key)) {
                keys.push_back(key);
            } else {
                // The event's id is listed in idErrors, the method's only out argument.
                g_variant_builder_add(&errors, "i", id);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        tellClicked(state, keys);
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        // Only the root runs the program's callback; opening any other id answers false.
        const bool changed = id == 0 && aboutToShow(state);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (name == "AboutToShowGroup") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai)", &ids);
        bool root = false;
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) root = root || id == 0;
        g_variant_iter_free(ids);
        GVariantBuilder updates;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        // The callback runs at most once per call, however many times id 0 is listed, and only the
        // root is ever reported as needing an update.
        if (root && aboutToShow(state)) g_variant_builder_add(&updates, "i", 0);
        // idErrors is always sent empty, unknown ids included.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // Any method name not handled above is answered with UnknownMethod.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
}

GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError** error, gpointer) {
    const std::string name = property;
    // All four menu properties are fixed and do not depend on the State.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    // An empty string array, matching the 'as' type declared for this property.
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// --- the item -------------------------------------------------------------

// Panels take a tooltip's text as markup (a subset of HTML): the three
// characters that would start markup are escaped, the rest stays as it is
// (not every panel knows XML's other entities).
std::string tooltipMarkup(const std::string& text) {
    std::string markup;
    // E.g. "a<b & c" becomes "a&lt;b &amp; c"; quotes and every other character pass unchanged.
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

// An empty a(iiay): no pixmap is sent, so the icon is given only by name.
GVariant* noPixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError** error, gpointer data) {
    // Properties are read from the current view at each request, so they always match the last
    // moletrail_tray_show.
    const View& view = held<State>(data).view;
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("moletrail");
    if (name == "Title") return g_variant_new_string(view.title.c_str());
    if (name == "Status") return g_variant_new_string(view.status.c_str());
    if (name == "WindowId") return g_variant_new_int32(0);
    // The attention icon mirrors the normal icon, which is why show emits NewAttentionIcon along
    // with NewIcon.
    if (name == "IconName" || name == "AttentionIconName")
        return g_variant_new_string(view.iconName.c_str());
    if (name == "IconPixmap") return noPixmaps();
    if (name == "IconThemePath" || name == "OverlayIconName") return g_variant_new_string("");
    // The tooltip is the icon name, no pixmaps, the title and the tooltip text escaped as markup.
    if (name == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", view.iconName.c_str(), noPixmaps(),
                             view.title.c_str(), tooltipMarkup(view.tooltip).c_str());
    }
    // Tells the panel that activating the item opens the menu at Menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The menu is the item's only action: a click shows it (ItemIsMenu).
void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
    // The item methods declare no out arguments, so each is answered with an empty reply and does
    // nothing else.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void emit(State& state, const char* path, const char* interface, const char* signal,
          GVariant* parameters = nullptr) {
    // The parameters are usually floating; sinking and dropping them here releases them when no
    // signal is sent.
    if (!state.bus || state.stopped) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    // A null destination broadcasts the signal; g_dbus_connection_emit_signal takes the floating
    // parameters.
    g_dbus_connection_emit_signal(state.bus, nullptr, path, interface, signal, parameters, nullptr);
}

// --- registration ---------------------------------------------------------

void onRegistered(GObject* bus, GAsyncResult* result, gpointer data) {
    const Shared state = take<State>(data);
    GError* error = nullptr;
    // A reply means the watcher accepted the name; its contents are not needed.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        g_variant_unref(reply);
        // Cleared so that a later absence of the watcher is told again.
        state->toldNoWatcher = false;
        state->tell("The tray item is shown: the panel's StatusNotifierWatcher took it");
        return;
    }
    // Both errors mean no process holds the watcher name, e.g. a session without any tray.
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (absent) {
        if (!state->toldNoWatcher) {
            state->toldNoWatcher = true;
            state->tell(
                "No StatusNotifierWatcher on the session bus (a panel without a tray, or GNOME "
                "without the AppIndicator extension): no tray item; notices tell the state");
        }
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // Cancellation, which moletrail_tray_stop causes, is silent; any other failure is told
        // with its message.
        state->tell(std::string("The panel's StatusNotifierWatcher did not take the tray item: ") +
                    error->message);
    }
    g_error_free(error);
}

void registerWithWatcher(const Shared& state) {
    // Needs the connection, the owned name and a running tray; onNameAcquired and onWatcherOwner
    // both call this, and it returns early until all three hold.
    if (!state->bus || !state->nameOwned || state->stopped) return;
    // NO_AUTO_START keeps the bus from starting a watcher; the -1 timeout uses the GDBus default,
    // and the name sent lets the watcher find the item at /StatusNotifierItem.
    g_dbus_connection_call(state->bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", state->name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, state->cancellable,
                           onRegistered, carry(state));
}

void onWatcherOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
    const gchar* newOwner = nullptr;
    // NameOwnerChanged carries the name, the old owner and the new owner; only the new owner is
    // needed.
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
    // An empty new owner means the watcher went away, so nothing is done; a nonempty one is a new
    // watcher, which gets the item registered again.
    if (newOwner && *newOwner) registerWithWatcher(*static_cast<Shared*>(data));
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    const Shared& state = *static_cast<Shared*>(data);
    // Set before registerWithWatcher, which returns early while the name is not owned.
    state->nameOwned = true;
    registerWithWatcher(state);
}

void onNameLost(GDBusConnection*, const gchar*, gpointer data) {
    State& state = held<State>(data);
    // Only told when the name was held, so failing to get it in the first place is silent.
    if (state.nameOwned) state.tell("The tray item lost its name on the session bus");
    state.nameOwned = false;
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    const Shared state = take<State>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    // With no connection nothing is registered; a cancelled lookup after stop stays silent.
    if (!bus) {
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            state->tell(std::string("No tray item: the session bus does not answer: ") +
                        error->message);
        g_error_free(error);
        return;
    }
    // moletrail_tray_stop ran while the lookup was pending and will not release anything again, so
    // the connection is dropped here.
    if (state->stopped) {
        g_object_unref(bus);
        return;
    }
    state->bus = bus;
    // The vtables are static because GDBus keeps the pointer for as long as each object stays
    // registered.
    static const GDBusInterfaceVTable item{onItemCall, itemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menu{onMenuCall, menuProperty, nullptr, {}};
    // Both objects are in place before the name is requested, so the watcher and the panel find
    // them once registration starts.
    state->itemObject = g_dbus_connection_register_object(
        bus, kItemPath, g_dbus_node_info_lookup_interface(state->introspection, kItemInterface),
        &item, carry(state), dropCarried<State>, nullptr);
    state->menuObject = g_dbus_connection_register_object(
        bus, kMenuPath, g_dbus_node_info_lookup_interface(state->introspection, kMenuInterface),
        &menu, carry(state), dropCarried<State>, nullptr);
    // Filtered by arg0 to the watcher's name, so onWatcherOwner only hears about watcher owners.
    state->watcherSubscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kWatcher, G_DBUS_SIGNAL_FLAGS_NONE, onWatcherOwner, carry(state),
        dropCarried<State>);
    // The registration with the watcher starts from onNameAcquired; dropCarried<State> releases
    // this reference when GDBus drops the callbacks.
    state->nameOwner =
        g_bus_own_name_on_connection(bus, state->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     onNameAcquired, onNameLost, carry(state), dropCarried<State>);
}

void show(State& state, View view) {
    // The old view is moved out first, so each part can be compared with the new one.
    const View before = std::move(state.view);
    state.view = std::move(view);
    const View& now = state.view;
    // The revision is bumped even while unconnected, so aboutToShow can see a menu changed by the
    // program's callback.
    if (now.menu != before.menu) {
        ++state.revision;
        emit(state, kMenuPath, kMenuInterface, "LayoutUpdated",
             g_variant_new("(ui)", state.revision, 0));
    }
    if (now.status != before.status) {
        emit(state, kItemPath, kItemInterface, "NewStatus",
             g_variant_new("(s)", now.status.c_str()));
    }
    // E.g. a change of only the title emits NewTitle and NewToolTip, while a change of the icon
    // emits NewIcon, NewAttentionIcon and NewToolTip.
    if (now.iconName != before.iconName) {
        emit(state, kItemPath, kItemInterface, "NewIcon");
        emit(state, kItemPath, kItemInterface, "NewAttentionIcon");
    }
    if (now.title != before.title) emit(state, kItemPath, kItemInterface, "NewTitle");
    // The tooltip holds the icon name and the title as well as its own text, so a change in any of
    // the three refreshes it.
    if (now.title != before.title || now.tooltip != before.tooltip ||
        now.iconName != before.iconName)
        emit(state, kItemPath, kItemInterface, "NewToolTip");
}

// The module's one instance; the handle the program holds points at it.
struct Module {
    // The handle keeps one reference to the State until moletrail_tray_stop deletes the module.
    Shared state;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* moletrail_tray_start(Text chosen,
                                                                             Event menuOpening,
                                                                             Text say, void* data) {
    // Returns at once; everything else happens in callbacks on the thread-default main context of
    // the caller.
    auto* module = new Module{std::make_shared<State>()};
    State& state = *module->state;
    state.chosen = chosen;
    state.menuOpening = menuOpening;
    state.say = say;
    state.data = data;
    // The lookup holds its own reference to the State, released by onSessionBus.
    g_bus_get(G_BUS_TYPE_SESSION, state.cancellable, onSessionBus, carry(module->state));
    return module;
}

extern "C" __attribute__((visibility("default"))) void moletrail_tray_show(
    void* handle, const char* status, const char* iconName, const char* title, const char* tooltip,
    const ModuleEntry* entries, int count) {
    // The four strings and every key and label must be non-null; all are copied, so the caller may
    // free them after the call.
    View view{status, iconName, title, tooltip, {}};
    for (int i = 0; i < count; ++i) {
        view.menu.push_back(Entry{entries[i].key, entries[i].label, entries[i].kind,
                                  entries[i].enabled != 0, entries[i].checked != 0});
    }
    // The handle must be one returned by moletrail_tray_start that has not yet been stopped.
    show(*static_cast<Module*>(handle)->state, std::move(view));
}

extern "C" __attribute__((visibility("default"))) void moletrail_tray_stop(void* handle) {
    auto* module = static_cast<Module*>(handle);
    State& state = *module->state;
    // Set first, so no signal, tell or click reaches the program from here on.
    state.stopped = true;
    // Pending lookups and registrations finish with G_IO_ERROR_CANCELLED, which their callbacks
    // keep silent.
    g_cancellable_cancel(state.cancellable);
    if (state.bus) {
        // A closed connection (the bus went away first) has no name to
        // release, and GLib warns of the attempt.
        if (state.nameOwner && !g_dbus_connection_is_closed(state.bus))
            g_bus_unown_name(state.nameOwner);
        // Each nonzero id was set in onSessionBus and is released once here.
        if (state.watcherSubscription)
            g_dbus_connection_signal_unsubscribe(state.bus, state.watcherSubscription);
        if (state.itemObject) g_dbus_connection_unregister_object(state.bus, state.itemObject);
        if (state.menuObject) g_dbus_connection_unregister_object(state.bus, state.menuObject);
    }
    // Drops only the handle's reference; the State itself lives until GDBus and any pending call
    // release theirs, and the handle must not be used again.
    delete module;
}
