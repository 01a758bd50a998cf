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

namespace {

using Done = void (*)(void* data, const char* problem);

constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

struct Setting {
    std::string key;
    std::optional<std::string> value;
};

// One write: its KDE part waits for kwriteconfig, one key at a time.
struct Job {
    std::deque<Setting> kde;
    bool anyKde = false;
    std::string problem;
    Done done = nullptr;
    void* data = nullptr;
};

struct State {
    bool stopped = false;
    bool gnome = false;
    bool kde = false;
    std::string kdeFile;
    std::string kwriteconfig;  // empty: the file is edited here
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* session = nullptr;
    std::map<std::string, GSettings*> settings;
    int pending = 0;
    // KIO is told once the bus answers, of a change made before it did.
    bool busPending = false;
    bool signalOwed = false;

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
std::optional<Key> splitKey(const std::string& key) {
    const auto first = key.find(':');
    const auto last = key.rfind(':');
    if (first == std::string::npos || first == last) return std::nullopt;
    return Key{key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// The GSettings object of a schema below org.gnome.system.proxy, made once.
GSettings* gnomeSettings(State& state, const std::string& schema) {
    if (!state.gnome ||
        !(schema == kGnomeSchema || schema.starts_with(std::string(kGnomeSchema) + "."))) {
        return nullptr;
    }
    if (const auto found = state.settings.find(schema); found != state.settings.end()) {
        return found->second;
    }
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found =
        source ? g_settings_schema_source_lookup(source, schema.c_str(), TRUE) : nullptr;
    if (!found) return nullptr;
    g_settings_schema_unref(found);
    GSettings* object = g_settings_new(schema.c_str());
    state.settings[schema] = object;
    return object;
}

bool hasKey(GSettings* settings, const std::string& name) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    const bool has = schema && g_settings_schema_has_key(schema, name.c_str());
    if (schema) g_settings_schema_unref(schema);
    return has;
}

// KConfig's escapes in values: \\ \n \t \r, and \s for a space at either
// end (which it would otherwise trim).
std::string unescapeKde(const std::string& raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            text += raw[i];
            continue;
        }
        const char next = raw[++i];
        switch (next) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case 's':
                text += ' ';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                text += '\\';
                text += next;
        }
    }
    return text;
}

std::string escapeKde(const std::string& text) {
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\')
            raw += "\\\\";
        else if (c == '\n')
            raw += "\\n";
        else if (c == '\t')
            raw += "\\t";
        else if (c == '\r')
            raw += "\\r";
        else if (c == ' ' && (i == 0 || i + 1 == text.size()))
            raw += "\\s";
        else
            raw += c;
    }
    return raw;
}

std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// The file's lines; `endsInNewline` tells whether the last one had one.
std::vector<std::string> fileLines(const std::string& path, bool& endsInNewline, bool& exists) {
    gchar* contents = nullptr;
    gsize length = 0;
    std::vector<std::string> lines;
    exists = g_file_get_contents(path.c_str(), &contents, &length, nullptr);
    endsInNewline = true;
    if (!exists) return lines;
    const std::string text(contents, length);
    g_free(contents);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            endsInNewline = false;
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool isGroupLine(const std::string& line) {
    return trimmed(line).starts_with('[');
}

constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);

// The line of `name` in the group ([first, end) are the group's lines), or
// kNoLine.
std::size_t entryLine(const std::vector<std::string>& lines, std::size_t first, std::size_t end,
                      const std::string& name) {
    for (std::size_t i = first; i < end; ++i) {
        const auto equals = lines[i].find('=');
        if (equals != std::string::npos && trimmed(lines[i].substr(0, equals)) == name) return i;
    }
    return kNoLine;
}

struct GroupSpan {
    std::size_t first = 0, end = 0;
    bool found = false;
};
GroupSpan findGroup(const std::vector<std::string>& lines, const std::string& group) {
    GroupSpan span;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trimmed(lines[i]) != "[" + group + "]") continue;
        span.found = true;
        span.first = i + 1;
        span.end = span.first;
        while (span.end < lines.size() && !isGroupLine(lines[span.end])) ++span.end;
        return span;
    }
    return span;
}

// A group left without entries by a removal goes too (with the blank lines
// before its header), as it was before the first entry was added to it.
void removeIfEmpty(std::vector<std::string>& lines, const GroupSpan& group) {
    for (std::size_t i = group.first; i < group.end; ++i) {
        if (!trimmed(lines[i]).empty()) return;
    }
    std::size_t start = group.first - 1;
    while (start > 0 && trimmed(lines[start - 1]).empty()) --start;
    lines.erase(lines.begin() + static_cast<long>(start),
                lines.begin() + static_cast<long>(group.end));
}

std::optional<std::string> readKde(const State& state, const Key& key) {
    bool endsInNewline = true, exists = false;
    const auto lines = fileLines(state.kdeFile, endsInNewline, exists);
    const GroupSpan group = findGroup(lines, key.group);
    if (!group.found) return std::nullopt;
    const std::size_t line = entryLine(lines, group.first, group.end, key.name);
    if (line == kNoLine) return std::nullopt;
    const std::string& text = lines[line];
    return unescapeKde(trimmed(text.substr(text.find('=') + 1)));
}

// Edits the file in place of kwriteconfig: each entry replaced where it
// stands, a new one added at the end of its group, the file replaced
// atomically with its mode kept (through a symbolic link, the file it
// leads to).
std::string writeKdeFile(const State& state, const std::vector<Setting>& settings) {
    bool endsInNewline = true, exists = false;
    auto lines = fileLines(state.kdeFile, endsInNewline, exists);
    bool changed = false;
    for (const auto& setting : settings) {
        const auto key = splitKey(setting.key);
        GroupSpan group = findGroup(lines, key->group);
        const std::size_t line =
            group.found ? entryLine(lines, group.first, group.end, key->name) : kNoLine;
        if (!setting.value) {
            if (line == kNoLine) continue;
            lines.erase(lines.begin() + static_cast<long>(line));
            changed = true;
            removeIfEmpty(lines, findGroup(lines, key->group));
            continue;
        }
        const std::string entry = key->name + "=" + escapeKde(*setting.value);
        changed = true;
        if (line != kNoLine) {
            lines[line] = entry;
        } else if (group.found) {
            std::size_t at = group.end;
            while (at > group.first && trimmed(lines[at - 1]).empty()) --at;
            lines.insert(lines.begin() + static_cast<long>(at), entry);
        } else {
            if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + key->group + "]");
            lines.push_back(entry);
            endsInNewline = true;
        }
    }
    if (!changed) return "";
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || endsInNewline) text += '\n';
    }
    char* real = exists ? ::realpath(state.kdeFile.c_str(), nullptr) : nullptr;
    const std::string path = real ? real : state.kdeFile;
    std::free(real);
    struct stat info {};
    const int mode =
        ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : 0600;
    GError* error = nullptr;
    if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
        std::string problem = std::string("cannot write ") + path + ": " + error->message;
        g_error_free(error);
        return problem;
    }
    return "";
}

std::string writeGnome(State& state, const Key& key, const std::optional<std::string>& value) {
    GSettings* settings = gnomeSettings(state, key.group);
    if (!settings || !hasKey(settings, key.name)) {
        return "GNOME has no proxy setting " + key.group + " " + key.name;
    }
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
    if (!g_settings_set_value(settings, key.name.c_str(), parsed)) {
        return "GNOME's proxy setting " + key.group + " " + key.name + " cannot be written";
    }
    return "";
}

// What KIO's programs listen to before they read kioslaverc again.
void tellKio(State& state) {
    if (state.busPending) {
        state.signalOwed = true;
        return;
    }
    if (!state.session) return;
    g_dbus_connection_emit_signal(state.session, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    g_dbus_connection_flush(state.session, nullptr, nullptr, nullptr);
}

void finishJob(const Shared& state, std::unique_ptr<Job> job) {
    if (job->anyKde) tellKio(*state);
    --state->pending;
    // After close the caller that asked is gone.
    if (job->done && !state->stopped)
        job->done(job->data, job->problem.empty() ? nullptr : job->problem.c_str());
}

void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job);

struct Running {
    Shared state;
    std::unique_ptr<Job> job;
    std::string key;
};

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

void runKwriteconfig(const Shared& state, std::unique_ptr<Job> job) {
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
        runKwriteconfig(state, std::move(job));
        return;
    }
    g_subprocess_wait_check_async(child, nullptr, onKwriteconfigEnded,
                                  new Running{state, std::move(job), setting.key});
}

void onSessionBus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Shared> state(static_cast<Shared*>(data));
    State& shared = **state;
    --shared.pending;
    shared.busPending = false;
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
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

char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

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
        if (const auto text = readKde(state, *key)) *value = copyText(*text);
        return 1;
    }
    return 0;
}

EXPORT void moletrail_proxy_write(void* handle, const char* const* keys, const char* const* values,
                                  int count, Done done, void* data) {
    const Shared& state = static_cast<Module*>(handle)->state;
    auto job = std::make_unique<Job>();
    job->done = done;
    job->data = data;
    std::vector<Setting> kdeFileSettings;
    for (int i = 0; i < count; ++i) {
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
    ++state->pending;
    runKwriteconfig(state, std::move(job));
}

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
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    // The backend (dconf) sends what it queued before the program ends.
    if (state.gnome) g_settings_sync();
}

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
                const std::string host = trimmed(*part);
                if (!host.empty()) hosts.push_back(host);
            }
            g_strfreev(parts);
        }
    }
    auto** list = static_cast<char**>(std::calloc(hosts.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; list && i < hosts.size(); ++i) list[i] = copyText(hosts[i]);
    return list;
}

EXPORT void moletrail_proxy_close(void* handle) {
    auto* module = static_cast<Module*>(handle);
    module->state->stopped = true;
    g_cancellable_cancel(module->state->cancellable);
    delete module;
}
