// The proxy module: GNOME's proxy settings through GSettings, KDE's in
// kioslaverc (through kwriteconfig6/5 when installed, else the file edited
// and replaced atomically), then KIO's reparse signal on the session bus.
// GSettings reads come from the local database and writes are queued by the
// backend, so nothing here waits; kwriteconfig runs as a child whose end is
// awaited on the main context.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/kconfig_text.h"

namespace {

using Done = void (*)(void* data, const char* problem);

// Root schema of GNOME's proxy settings; gnomeSettings accepts it and schemas below it, such as
// "org.gnome.system.proxy.http".
constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

// One requested change: key in "store:group:name" form; no value means reset the GSettings key or
// delete the KDE entry.
struct Setting {
    std::string key;
    std::optional<std::string> value;
};

// One write: its KDE part waits for kwriteconfig, one key at a time.
struct Job {
    // KDE settings left for kwriteconfig, taken from the front, one child process at a time.
    std::deque<Setting> kde;
    // Set when any KDE setting was accepted, whether it goes to kwriteconfig or to the file edit;
    // finishJob then tells KIO.
    bool anyKde = false;
    // First problem met; later ones are dropped, since each assignment happens only while this is
    // empty.
    std::string problem;
    Done done = nullptr;
    void* data = nullptr;
};

// Shared through shared_ptr by the module and pending callbacks, so it outlives close while a bus
// request or kwriteconfig child still holds a copy.
struct State {
    // Set by close: later callbacks drop the bus connection and call no done callback.
    bool stopped = false;
    // True when the org.gnome.system.proxy schema is installed.
    bool gnome = false;
    // True when kioslaverc exists or XDG_CURRENT_DESKTOP names KDE.
    bool kde = false;
    std::string kdeFile;
    std::string kwriteconfig;  // empty: the file is edited here
    // Cancelled at close, which cancels the pending g_bus_get.
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* session = nullptr;
    // GSettings objects by schema name, created on first use and kept until the destructor unrefs
    // them.
    std::map<std::string, GSettings*> settings;
    // Write jobs not yet finished plus the bus request while it is out; finish runs the main
    // context while this is above zero.
    int pending = 0;
    // KIO is told once the bus answers, of a change made before it did.
    bool busPending = false;
    // A KIO signal was asked for while busPending; onSessionBus sends it once the connection
    // arrives.
    bool signalOwed = false;

    // Runs when the last shared pointer goes, which may be after close.
    ~State() {
        for (auto& [schema, object] : settings) g_object_unref(object);
        if (session) g_object_unref(session);
        g_object_unref(cancellable);
    }
};
using Shared = std::shared_ptr<State>;

struct Module {
    Shared state;
};

struct Key {
    std::string store, group, name;
};
// Store is text before the first colon, name after the last, group everything between:
// "gnome:org.gnome.system.proxy.http:host" gives store "gnome", group
// "org.gnome.system.proxy.http", name "host"; "a:b" has one colon and gives none.
std::optional<Key> splitKey(const std::string& key) {
    const auto first = key.find(':');
    const auto last = key.rfind(':');
    if (first == std::string::npos || first == last) return std::nullopt;
    return Key{key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// The GSettings object of a schema below org.gnome.system.proxy, made once.
GSettings* gnomeSettings(State& state, const std::string& schema) {
    // The dot is required, so "org.gnome.system.proxyfoo" is refused.
    if (!state.gnome ||
        !(schema == kGnomeSchema || schema.starts_with(std::string(kGnomeSchema) + "."))) {
        return nullptr;
    }
    if (const auto found = state.settings.find(schema); found != state.settings.end()) {
        return found->second;
    }
    // Looked up first because g_settings_new aborts on a schema that is not installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found =
        source ? g_settings_schema_source_lookup(source, schema.c_str(), TRUE) : nullptr;
    if (!found) return nullptr;
    g_settings_schema_unref(found);
    GSettings* object = g_settings_new(schema.c_str());
    // Cached for the module's life; later calls take the found branch.
    state.settings[schema] = object;
    return object;
}

// Checked before any get or set, since GSettings aborts on an unknown key.
bool hasKey(GSettings* settings, const std::string& name) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    const bool has = schema && g_settings_schema_has_key(schema, name.c_str());
    if (schema) g_settings_schema_unref(schema);
    return has;
}

// The file's text; none when it cannot be read (or is not there).
std::optional<std::string> kdeText(const State& state) {
    // A missing or unreadable file gives none, not an empty text.
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(state.kdeFile.c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    std::string text(contents, length);
    g_free(contents);
    return text;
}

// None when the file cannot be read; otherwise whatever kconfigValue finds for group and name.
std::optional<std::string> readKde(const State& state, const Key& key) {
    const auto text = kdeText(state);
    return text ? moletrail::kconfigValue(*text, key.group, key.name) : std::nullopt;
}

// Edits the file in place of kwriteconfig: each entry replaced where it
// stands, a new one added at the end of its group, the file replaced
// atomically with its mode kept (through a symbolic link, the file it
// leads to).
std::string writeKdeFile(const State& state, const std::vector<Setting>& settings) {
    // A missing file is edited as empty text, so every change becomes a new entry.
    const auto current = kdeText(state);
    const bool exists = current.has_value();
    std::vector<moletrail::KConfigChange> changes;
    for (const auto& setting : settings) {
        const auto key = splitKey(setting.key);
        changes.push_back({key->group, key->name, setting.value});
    }
    // When kconfigWith gives no text, nothing is written and no problem is reported.
    const auto changed = moletrail::kconfigWith(current.value_or(""), changes);
    if (!changed) return "";
    const std::string& text = *changed;
    // realpath only for an existing file: through a symbolic link the target is replaced and the
    // link stays.
    char* real = exists ? ::realpath(state.kdeFile.c_str(), nullptr) : nullptr;
    const std::string path = real ? real : state.kdeFile;
    std::free(real);
    struct stat info {};
    // Permission bits of the existing file, or 0600 for a new one.
    const int mode =
        ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : 0600;
    GError* error = nullptr;
    // CONSISTENT writes a temporary file and renames it over the path, so readers see the old or
    // the new text, never part of one.
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
        std::string problem = std::string("cannot write ") + path + ": " + error->message;
        g_error_free(error);
        return problem;
    }
    return "";
}

// Group is the schema, name the key. The value is GVariant text parsed against the key's current
// type: "'manual'" for a string key, "8080" for an integer.
std::string writeGnome(State& state, const Key& key, const std::optional<std::string>& value) {
    GSettings* settings = gnomeSettings(state, key.group);
    if (!settings || !hasKey(settings, key.name)) {
        return "GNOME has no proxy setting " + key.group + " " + key.name;
    }
    // No value: the key goes back to its default.
    if (!value) {
        g_settings_reset(settings, key.name.c_str());
        return "";
    }
    GVariant* current = g_settings_get_value(settings, key.name.c_str());
    const GVariantType* type = g_variant_get_type(current);
    GError* error = nullptr;
    GVariant* parsed = g_variant_parse(type, value->c_str(), nullptr, nullptr, &error);
    g_variant_unref(current);
    if (!parsed) {
        std::string problem = "the value " + *value + " of " + key.group + " " + key.name +
                              " is not understood: " + error->message;
        g_error_free(error);
        return problem;
    }
    // Fails when the key is not writable, such as a locked key.
    if (!g_settings_set_value(settings, key.name.c_str(), parsed)) {
        return "GNOME's proxy setting " + key.group + " " + key.name + " cannot be written";
    }
    return "";
}

// What KIO's programs listen to before they read kioslaverc again.
void tellKio(State& state) {
    // Connection not there yet: remembered and sent by onSessionBus.
    if (state.busPending) {
        state.signalOwed = true;
        return;
    }
    // The bus request failed, so KIO cannot be told.
    if (!state.session) return;
    // Broadcast with no destination and an empty string argument; flushed so it leaves before the
    // program may end.
    g_dbus_connection_emit_signal(state.session, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    g_dbus_connection_flush(state.session, nullptr, nullptr, nullptr);
}

// Called once per job, after its last kwriteconfig child, or at once when it has none; done gets
// null on success.
void finishJob(const Shared& state, std::unique_ptr<Job> job) {
    if (job->anyKde) tellKio(*state);
    --state->pending;
    // After close the caller that asked is gone.
    if (job->done && !state->stopped)
        job->done(job->data, job->problem.empty() ? nullptr : job->problem.c_str());
}

void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job);

// Carries the job through the asynchronous wait; key names the setting in a failure message.
struct Running {
    Shared state;
    std::unique_ptr<Job> job;
    std::string key;
};

// Takes back the Running given to the wait; any failure, including a non-zero exit, is recorded,
// then the next setting is started anyway.
void onKwriteconfigEnded(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Running> running(static_cast<Running*>(data));
    GError* error = nullptr;
    const bool ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
    g_object_unref(source);
    if (!ok) {
        if (running->job->problem.empty()) {
            running->job->problem = running->state->kwriteconfig + " failed for " + running->key +
                                    ": " + error->message;
        }
        g_error_free(error);
    }
    runKwriteconfig(running->state, std::move(running->job));
}

// Runs the job's KDE settings one by one, going back here from each child's end, until the queue
// is empty. Example: kwriteconfig6 --file ~/.config/kioslaverc --group "Proxy Settings" --key
// ProxyType -- 1.
void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job) {
    // After close the remaining settings are dropped and the job ends.
    if (job->kde.empty() || state->stopped) {
        finishJob(state, std::move(job));
        return;
    }
    const Setting setting = std::move(job->kde.front());
    job->kde.pop_front();
    const auto key = splitKey(setting.key);
    std::vector<const char*> argv = {
        state->kwriteconfig.c_str(), "--file", state->kdeFile.c_str(), "--group",
        key->group.c_str(),          "--key",  key->name.c_str()};
    if (setting.value) {
        // "--" ends options, so a value that starts with "-" is taken as the value.
        argv.push_back("--");
        argv.push_back(setting.value->c_str());
    } else {
        argv.push_back("--delete");
    }
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error);
    if (!child) {
        if (job->problem.empty())
            job->problem = std::string("cannot run ") + argv[0] + ": " + error->message;
        g_error_free(error);
        // A failed spawn still moves on to the next setting.
        runKwriteconfig(state, std::move(job));
        return;
    }
    // No cancellable: the child runs to its end even after close; Running keeps State alive
    // meanwhile.
    g_subprocess_wait_check_async(child, nullptr, onKwriteconfigEnded,
                                  new Running{state, std::move(job), setting.key});
}

// Owns the Shared copy made in moletrail_proxy_open; pending drops whether or not the bus
// answered.
void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Shared> state(static_cast<Shared*>(data));
    State& shared = **state;
    --shared.pending;
    shared.busPending = false;
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    // No connection: KIO is never told in this module's life.
    if (!bus) return;
    if (shared.stopped) {
        g_object_unref(bus);
        return;
    }
    shared.session = bus;
    if (shared.signalOwed) {
        shared.signalOwed = false;
        tellKio(shared);
    }
}

// Allocated with malloc, so the caller releases it with free.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// XDG_CURRENT_DESKTOP is a colon-separated list such as "KDE" or "ubuntu:GNOME"; true when any
// element is exactly "KDE".
bool kdeSession() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    gchar** names = g_strsplit(desktop, ":", -1);
    bool kde = false;
    for (gchar** name = names; *name; ++name) kde = kde || g_strcmp0(*name, "KDE") == 0;
    g_strfreev(names);
    return kde;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

// Reports which stores are available through gnome and kde; the handle goes to the other calls and
// finally to close.
EXPORT void* moletrail_proxy_open(int* gnome, int* kde) {
    auto* module = new Module{std::make_shared<State>()};
    State& state = *module->state;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kGnomeSchema, TRUE) : nullptr;
    state.gnome = schema != nullptr;
    if (schema) g_settings_schema_unref(schema);
    state.kdeFile = std::string(g_get_user_config_dir()) + "/kioslaverc";
    state.kde = g_file_test(state.kdeFile.c_str(), G_FILE_TEST_EXISTS) || kdeSession();
    // kwriteconfig6 is preferred; when neither is found the file is edited directly.
    for (const char* program : {"kwriteconfig6", "kwriteconfig5"}) {
        gchar* path = g_find_program_in_path(program);
        if (path) {
            state.kwriteconfig = path;
            g_free(path);
            break;
        }
    }
    if (state.kde) {
        // Writes made before the bus answers tell KIO nothing; finish()
        // waits for the answer too.
        ++state.pending;
        state.busPending = true;
        g_bus_get(G_BUS_TYPE_SESSION, state.cancellable, onSessionBus, new Shared(module->state));
    }
    *gnome = state.gnome;
    *kde = state.kde;
    return module;
}

// Returns 1 when the key belongs to an available store, with value null if unset; 0 otherwise.
// GNOME values are the user's, printed as GVariant text that writeGnome parses back, such as
// "'manual'"; a default in effect gives null.
EXPORT int moletrail_proxy_read(void* handle, const char* keyText, char** value) {
    State& state = *static_cast<Module*>(handle)->state;
    *value = nullptr;
    const auto key = splitKey(keyText);
    if (!key) return 0;
    if (key->store == "gnome") {
        GSettings* settings = gnomeSettings(state, key->group);
        if (!settings || !hasKey(settings, key->name)) return 0;
        GVariant* user = g_settings_get_user_value(settings, key->name.c_str());
        if (user) {
            gchar* text = g_variant_print(user, FALSE);
            *value = copyText(text);
            g_free(text);
            g_variant_unref(user);
        }
        return 1;
    }
    if (key->store == "kde" && state.kde) {
        // Value null when the file cannot be read or kconfigValue finds nothing.
        if (const auto text = readKde(state, *key)) *value = copyText(*text);
        return 1;
    }
    return 0;
}

// GNOME settings are written during the call; KDE ones go to the file at once or to kwriteconfig
// later. done comes from finishJob, possibly before this returns when no kwriteconfig work is
// queued.
EXPORT void moletrail_proxy_write(void* handle, const char* const* keys, const char* const* values,
                                  int count, Done done, void* data) {
    const Shared& state = static_cast<Module*>(handle)->state;
    auto job = std::make_unique<Job>();
    job->done = done;
    job->data = data;
    std::vector<Setting> kdeFileSettings;
    for (int i = 0; i < count; ++i) {
        // A null value means reset or delete.
        Setting setting{keys[i], values[i] ? std::optional<std::string>(values[i]) : std::nullopt};
        const auto key = splitKey(setting.key);
        std::string problem;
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
            problem = std::string("no proxy setting ") + keys[i] + " here";
        }
        if (job->problem.empty()) job->problem = problem;
    }
    if (!kdeFileSettings.empty()) {
        const std::string problem = writeKdeFile(*state, kdeFileSettings);
        if (job->problem.empty()) job->problem = problem;
    }
    // Counted before runKwriteconfig, because finishJob decrements it, possibly during this call.
    ++state->pending;
    runKwriteconfig(state, std::move(job));
}

// Runs the thread-default main context until pending work ends or the time runs out, so
// kwriteconfig children and the bus request complete before the caller goes on.
EXPORT void moletrail_proxy_finish(void* handle, int milliseconds) {
    State& state = *static_cast<Module*>(handle)->state;
    GMainContext* context = g_main_context_get_thread_default();
    const gint64 end = g_get_monotonic_time() + gint64{milliseconds} * 1000;
    while (state.pending > 0 && g_get_monotonic_time() < end) {
        // Wakes at least every 50 ms to look at the time.
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        // Blocks until a source is ready, dispatching child-end and bus callbacks.
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // The backend (dconf) sends what it queued before the program ends.
    if (state.gnome) g_settings_sync();
}

// GNOME's ignore-hosts when the schema is there, else KDE's comma-separated NoProxyFor with blanks
// trimmed and empty parts skipped. The result is a null-terminated malloc'd array of malloc'd
// strings.
EXPORT char** moletrail_proxy_ignored_hosts(void* handle) {
    State& state = *static_cast<Module*>(handle)->state;
    std::vector<std::string> hosts;
    if (GSettings* settings = gnomeSettings(state, kGnomeSchema)) {
        gchar** list = g_settings_get_strv(settings, "ignore-hosts");
        for (gchar** entry = list; *entry; ++entry) hosts.emplace_back(*entry);
        g_strfreev(list);
    } else if (state.kde) {
        if (const auto list = readKde(state, Key{"kde", "Proxy Settings", "NoProxyFor"})) {
            gchar** parts = g_strsplit(list->c_str(), ",", -1);
            for (gchar** part = parts; *part; ++part) {
                const std::string host = g_strstrip(*part);
                if (!host.empty()) hosts.push_back(host);
            }
            g_strfreev(parts);
        }
    }
    // calloc zeroes the array, so the slot after the last host is the terminating null.
    auto** list = static_cast<char**>(std::calloc(hosts.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; list && i < hosts.size(); ++i) list[i] = copyText(hosts[i]);
    return list;
}

// Pending callbacks hold their own shared pointers, so State lives on after the Module is deleted;
// stopped keeps them from calling done.
EXPORT void moletrail_proxy_close(void* handle) {
    auto* module = static_cast<Module*>(handle);
    module->state->stopped = true;
    g_cancellable_cancel(module->state->cancellable);
    delete module;
}
