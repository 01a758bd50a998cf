// The desktop's proxy settings: GNOME's through GSettings, KDE's in
// kioslaverc (through kwriteconfig6/5 when installed, else the file edited
// and replaced atomically), then KIO's reparse signal on the session bus.
// GSettings reads come from the local database and writes are queued by the
// backend, so nothing here waits; kwriteconfig runs as a child whose end is
// awaited on the main context.
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_module.h"
#include "platform/desktop/gdbus_helper.h"
#include "platform/desktop/kconfig_text.h"

namespace {

namespace gdbus = moletrail::gdbus;
using Handle = moletrail::DesktopModule::ProxyHandle;
using Text = moletrail::DesktopModule::Text;
using Written = moletrail::DesktopModule::Written;

// gnomeSettings also accepts the schemas below this one, named with a dot after it.
constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

struct Setting {
    std::string key;
    std::optional<std::string> value;
};

// One write: its KDE part waits for kwriteconfig, one key at a time.
struct Job {
    // Settings left for kwriteconfig, each run as its own child, front first.
    std::deque<Setting> kde;
    // Set when any KDE key is written, by kwriteconfig or by editing the file, so that finishJob
    // sends KIO's signal.
    bool anyKde = false;
    // The first failure only; later ones are dropped.
    std::string problem;
    Written done = nullptr;
    void* data = nullptr;
};

struct State : gdbus::Stoppable {
    bool gnome = false;
    bool kde = false;
    std::string kdeFile;
    std::string kwriteconfig;  // empty: the file is edited here
    gdbus::Bus session;
    // Keyed by schema name; each object is made at its first use and kept until the state goes.
    std::map<std::string, gdbus::Ref<GSettings>> settings;
    // Counts the jobs not yet finished, plus the session bus request while it is under way;
    // finishWrites runs the loop while it is above zero.
    int pending = 0;
    // KIO is told once the bus answers, of a change made before it did.
    bool busPending = false;
    bool signalOwed = false;
};
using Shared = std::shared_ptr<State>;

struct Key {
    std::string store, group, name;
};
// Splits at the first and the last colon, so the group may itself hold colons:
// "gnome:org.gnome.system.proxy.socks:port" gives store "gnome", group
// "org.gnome.system.proxy.socks" and name "port", and "a:b:c:d" gives group "b:c". A key with
// fewer than two colons gives none.
std::optional<Key> splitKey(const std::string& key) {
    const auto first = key.find(':');
    const auto last = key.rfind(':');
    if (first == std::string::npos || first == last) return std::nullopt;
    return Key{key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// The lookup also searches the parent sources. With no default source, the answer is false.
bool schemaInstalled(const char* schema) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    g_autoptr(GSettingsSchema) found =
        source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr;
    return found != nullptr;
}

// The GSettings object of a schema below org.gnome.system.proxy, made once.
GSettings* gnomeSettings(State& state, const std::string& schema) {
    // "org.gnome.system.proxy.http" passes this check, while "org.gnome.system.proxyx" does not,
    // because the prefix has to end in a dot.
    if (!state.gnome ||
        !(schema == kGnomeSchema || schema.starts_with(std::string(kGnomeSchema) + "."))) {
        return nullptr;
    }
    if (const auto found = state.settings.find(schema); found != state.settings.end()) {
        return found->second.get();
    }
    // Checked first, because g_settings_new treats an unknown schema as fatal. A missing schema is
    // not cached, so it is looked up again on each call.
    if (!schemaInstalled(schema.c_str())) return nullptr;
    GSettings* object = g_settings_new(schema.c_str());
    state.settings[schema].reset(object);
    return object;
}

// GSettings treats a read or write of a key its schema lacks as fatal, so callers ask here first.
bool hasKey(GSettings* settings, const std::string& name) {
    g_autoptr(GSettingsSchema) schema = nullptr;
    // g_object_get hands back a reference of its own, which g_autoptr releases.
    g_object_get(settings, "settings-schema", &schema, nullptr);
    return schema && g_settings_schema_has_key(schema, name.c_str());
}

// The file's text; none when it cannot be read (or is not there).
std::optional<std::string> kdeText(const State& state) {
    g_autofree gchar* contents = nullptr;
    gsize length = 0;
    // The error is ignored, so a missing file and an unreadable one both give none.
    if (!g_file_get_contents(state.kdeFile.c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    return std::string(contents, length);
}

std::optional<std::string> readKde(const State& state, const Key& key) {
    const auto text = kdeText(state);
    return text ? moletrail::kconfigValue(*text, key.group, key.name) : std::nullopt;
}

// Edits the file in place of kwriteconfig: each entry replaced where it
// stands, a new one added at the end of its group, the file replaced
// atomically with its mode kept (through a symbolic link, the file it
// leads to).
std::string writeKdeFile(const State& state, const std::vector<Setting>& settings) {
    // A missing file is edited as empty text, which makes a file holding only the new entries.
    const auto current = kdeText(state);
    const bool exists = current.has_value();
    std::vector<moletrail::KConfigChange> changes;
    for (const auto& setting : settings) {
        const auto key = splitKey(setting.key);
        changes.push_back({key->group, key->name, setting.value});
    }
    const auto changed = moletrail::kconfigWith(current.value_or(""), changes);
    // When kconfigWith gives none, nothing is written and no problem is reported.
    if (!changed) return "";
    const std::string& text = *changed;
    // realpath runs only on a file that exists. Writing to the link's target keeps the link, since
    // g_file_set_contents_full replaces a file by renaming onto it.
    const std::unique_ptr<char, decltype(&std::free)> real(
        exists ? ::realpath(state.kdeFile.c_str(), nullptr) : nullptr, &std::free);
    const std::string path = real ? real.get() : state.kdeFile;
    struct stat info {};
    // All permission bits are kept (07777); a new file gets 0600.
    const int mode =
        ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : 0600;
    g_autoptr(GError) error = nullptr;
    // With CONSISTENT, the text goes to a temporary file that is then renamed into place, so
    // readers see either the whole old file or the whole new one.
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
        return std::string("cannot write ") + path + ": " + error->message;
    }
    return "";
}

std::string writeGnome(State& state, const Key& key, const std::optional<std::string>& value) {
    GSettings* settings = gnomeSettings(state, key.group);
    if (!settings || !hasKey(settings, key.name)) {
        return "GNOME has no proxy setting " + key.group + " " + key.name;
    }
    // None removes the user's value, so the schema's default applies again; this matches readKey's
    // none.
    if (!value) {
        g_settings_reset(settings, key.name.c_str());
        return "";
    }
    // The key's current type guides the parse, so that for an integer key "1080" is read as that
    // integer type.
    g_autoptr(GVariant) current = g_settings_get_value(settings, key.name.c_str());
    g_autoptr(GError) error = nullptr;
    GVariant* parsed =
        g_variant_parse(g_variant_get_type(current), value->c_str(), nullptr, nullptr, &error);
    if (!parsed) {
        return "the value " + *value + " of " + key.group + " " + key.name +
               " is not understood: " + error->message;
    }
    // Fails when the key is not writable, for instance when it is locked.
    if (!g_settings_set_value(settings, key.name.c_str(), parsed)) {
        return "GNOME's proxy setting " + key.group + " " + key.name + " cannot be written";
    }
    return "";
}

// What KIO's programs listen to before they read kioslaverc again.
void tellKio(State& state) {
    // While the bus request is under way, the signal is owed and onSessionBus sends it.
    if (state.busPending) {
        state.signalOwed = true;
        return;
    }
    // The bus request failed, so KIO is not told.
    if (!state.session) return;
    // A null destination broadcasts the signal to every listener; its one argument is an empty
    // string.
    g_dbus_connection_emit_signal(state.session.get(), nullptr, "/KIO/Scheduler",
                                  "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                  g_variant_new("(s)", ""), nullptr);
    // Starts sending the queued signal now; with no callback, nothing waits for the flush.
    g_dbus_connection_flush(state.session.get(), nullptr, nullptr, nullptr);
}

void finishJob(const Shared& state, std::unique_ptr<Job> job) {
    if (job->anyKde) tellKio(*state);
    // pending drops even after stop, so finishWrites' loop can end.
    --state->pending;
    // After close the caller that asked is gone.
    if (job->done && !state->stopped())
        job->done(job->problem.empty() ? nullptr : job->problem.c_str(), job->data);
}

void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job);

struct Running {
    Shared state;
    std::unique_ptr<Job> job;
    std::string key;
};

void onKwriteconfigEnded(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Running> running(static_cast<Running*>(data));
    // The child's reference, given to the wait when it started.
    g_autoptr(GSubprocess) child = G_SUBPROCESS(source);
    g_autoptr(GError) error = nullptr;
    // A failure is recorded only when none came before; the next key runs either way.
    if (!g_subprocess_wait_check_finish(child, result, &error) && running->job->problem.empty()) {
        running->job->problem =
            running->state->kwriteconfig + " failed for " + running->key + ": " + error->message;
    }
    runKwriteconfig(running->state, std::move(running->job));
}

void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job) {
    // Each child's end starts the next, so the keys are written in order. A job with no
    // kwriteconfig keys finishes here at once, calling `done` before writeKeys returns. After
    // stop, the remaining keys are dropped.
    if (job->kde.empty() || state->stopped()) {
        finishJob(state, std::move(job));
        return;
    }
    const Setting setting = std::move(job->kde.front());
    job->kde.pop_front();
    const auto key = splitKey(setting.key);
    std::vector<const char*> argv = {
        state->kwriteconfig.c_str(), "--file", state->kdeFile.c_str(), "--group",
        key->group.c_str(),          "--key",  key->name.c_str()};
    // "--" ends the options, so a value that starts with "-" is not taken for one; none deletes
    // the entry.
    if (setting.value) {
        argv.push_back("--");
        argv.push_back(setting.value->c_str());
    } else {
        argv.push_back("--delete");
    }
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
    // A child that cannot start is recorded as the problem, and the job moves on to the next key.
    if (!child) {
        if (job->problem.empty())
            job->problem = std::string("cannot run ") + argv[0] + ": " + error->message;
        runKwriteconfig(state, std::move(job));
        return;
    }
    // No cancellable is given, so a started child is still awaited after stop; Running keeps the
    // state and the job alive until then.
    g_subprocess_wait_check_async(child, nullptr, onKwriteconfigEnded,
                                  new Running{state, std::move(job), setting.key});
}

void onSessionBus(const Shared& state, gdbus::Ref<GDBusConnection> bus, const GError*) {
    // Matches the increment in openProxy. On failure, bus is null, and session stays empty.
    --state->pending;
    state->busPending = false;
    state->session.hold(std::move(bus));
    if (state->session && state->signalOwed) {
        state->signalOwed = false;
        tellKio(*state);
    }
}

bool kdeSession() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    // XDG_CURRENT_DESKTOP lists names separated by colons; "X:KDE" matches, while "KDE5" does not,
    // because whole elements are compared.
    g_auto(GStrv) names = g_strsplit(desktop, ":", -1);
    return g_strv_contains(names, "KDE");
}

// --- the entry points -----------------------------------------------------

Handle* openProxy(int* gnome, int* kde) {
    const auto state = std::make_shared<State>();
    state->gnome = schemaInstalled(kGnomeSchema);
    state->kdeFile = std::string(g_get_user_config_dir()) + "/kioslaverc";
    // KDE counts as present when the file exists even outside a KDE session, or in a KDE session
    // before the file exists.
    state->kde = g_file_test(state->kdeFile.c_str(), G_FILE_TEST_EXISTS) || kdeSession();
    // kwriteconfig6 is preferred; with neither in PATH, kwriteconfig stays empty and the file is
    // edited here.
    for (const char* program : {"kwriteconfig6", "kwriteconfig5"}) {
        g_autofree gchar* path = g_find_program_in_path(program);
        if (path) {
            state->kwriteconfig = path;
            break;
        }
    }
    if (state->kde) {
        // Writes made before the bus answers tell KIO nothing; finish()
        // waits for the answer too.
        ++state->pending;
        state->busPending = true;
        gdbus::getBus(G_BUS_TYPE_SESSION, state, onSessionBus);
    }
    *gnome = state->gnome;
    *kde = state->kde;
    return gdbus::open<Handle>(state);
}

// Returns 1 when the key exists here and 0 otherwise; `value` is called only when the key holds a
// user value, so a GNOME key left at its default, or a KDE entry that is not in the file, gives 1
// without a call.
int readKey(Handle* handle, const char* keyText, Text value, void* data) {
    State& state = *gdbus::stateOf<State>(handle);
    const auto key = splitKey(keyText);
    if (!key) return 0;
    if (key->store == "gnome") {
        GSettings* settings = gnomeSettings(state, key->group);
        if (!settings || !hasKey(settings, key->name)) return 0;
        g_autoptr(GVariant) user = g_settings_get_user_value(settings, key->name.c_str());
        if (user) {
            // Printed without type annotations (a string prints quoted, as 'text'); writeGnome
            // parses it back with the key's type.
            g_autofree gchar* text = g_variant_print(user, FALSE);
            value(text, data);
        }
        return 1;
    }
    if (key->store == "kde" && state.kde) {
        if (const auto text = readKde(state, *key)) value(text->c_str(), data);
        return 1;
    }
    return 0;
}

void writeKeys(Handle* handle, const char* const* keys, const char* const* values, int count,
               Written done, void* data) {
    const Shared& state = gdbus::stateOf<State>(handle);
    auto job = std::make_unique<Job>();
    job->done = done;
    job->data = data;
    std::vector<Setting> kdeFileSettings;
    for (int i = 0; i < count; ++i) {
        // A null value means the key is reset or deleted.
        Setting setting{keys[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt};
        const auto key = splitKey(setting.key);
        std::string problem;
        // GNOME keys are written at once, in the order given; KDE keys either gather for one file
        // edit or queue for kwriteconfig.
        if (key && key->store == "gnome") {
            problem = writeGnome(*state, *key, setting.value);
        } else if (key && key->store == "kde" && state->kde) {
            job->anyKde = true;
            if (state->kwriteconfig.empty()) {
                kdeFileSettings.push_back(std::move(setting));
            } else {
                job->kde.push_back(std::move(setting));
            }
        } else {
            // Malformed keys, unknown stores, and KDE keys on a system without KDE all end here.
            problem = std::string("no proxy setting ") + keys[i] + " here";
        }
        if (job->problem.empty()) job->problem = problem;
    }
    // All the file-edited KDE keys go into a single replacement of the file.
    if (!kdeFileSettings.empty()) {
        const std::string problem = writeKdeFile(*state, kdeFileSettings);
        if (job->problem.empty()) job->problem = problem;
    }
    // Counted before runKwriteconfig, which may finish the job at once and decrement it.
    ++state->pending;
    runKwriteconfig(state, std::move(job));
}

void finishWrites(Handle* handle, int milliseconds) {
    const State& state = *gdbus::stateOf<State>(handle);
    GMainContext* context = g_main_context_get_thread_default();
    // The limit in microseconds: 2000 ms ends 2,000,000 µs from now.
    const gint64 end = g_get_monotonic_time() + gint64{milliseconds} * 1000;
    while (state.pending > 0 && g_get_monotonic_time() < end) {
        // Wakes at least every 50 ms to look at the time.
        g_autoptr(GSource) tick = g_timeout_source_new(50);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
    }
    // The backend (dconf) sends what it queued before the program ends.
    if (state.gnome) g_settings_sync();
}

void listIgnoredHosts(Handle* handle, Text host, void* data) {
    State& state = *gdbus::stateOf<State>(handle);
    // When the GNOME schema is there, its list is used, even if empty; KDE's list is read only
    // without it.
    if (GSettings* settings = gnomeSettings(state, kGnomeSchema)) {
        g_auto(GStrv) list = g_settings_get_strv(settings, "ignore-hosts");
        for (gchar** entry = list; *entry; ++entry) host(*entry, data);
    } else if (state.kde) {
        if (const auto list = readKde(state, Key{"kde", "Proxy Settings", "NoProxyFor"})) {
            // NoProxyFor is separated by commas: "localhost, .lan,," yields "localhost" and
            // ".lan", with blanks trimmed and empty parts skipped.
            g_auto(GStrv) parts = g_strsplit(list->c_str(), ",", -1);
            for (gchar** part = parts; *part; ++part) {
                const std::string name = g_strstrip(*part);
                if (!name.empty()) host(name.c_str(), data);
            }
        }
    }
}

}  // namespace

// In the order of DesktopModule::Proxy's members; close stops the state, then drops the handle's
// reference.
extern const moletrail::DesktopModule::Proxy kProxyEntries{
    openProxy, readKey, writeKeys, finishWrites, listIgnoredHosts, gdbus::close<State, Handle>};
