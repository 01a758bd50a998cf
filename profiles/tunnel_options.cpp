/*
 * Converts TunnelOptions to and from the preference store's Value dictionaries, keyed by proxy_id,
 * and reads one profile's entry from the standard store. Reading is lenient: a missing or wrongly
 * typed field keeps its default. Writing leaves default fields out, and tunnelOptionsDictionary
 * drops profiles whose options are all defaults.
 */
#include "profiles/tunnel_options.h"

#include "platform/model/preference_store.h"

namespace moletrail {

namespace {

std::vector<std::string> textsOf(const Value* value) {
    std::vector<std::string> texts;
    const Array* array = value ? value->asArray() : nullptr;
    if (!array) return texts;
    for (const auto& item : *array) {
        // Items that are not text are skipped, so ["a", 5, "b"] reads as {"a", "b"}.
        if (const std::string* text = item.asText()) texts.push_back(*text);
    }
    return texts;
}

Value arrayOf(const std::vector<std::string>& texts) {
    Array array;
    for (const auto& text : texts) array.emplace_back(text);
    return Value(std::move(array));
}

}  // namespace

TunnelOptions tunnelOptionsFrom(const Value& entry) {
    TunnelOptions options;
    const Dictionary* dictionary = entry.asDictionary();
    if (!dictionary) return options;
    if (const Value* port = dictionary->find("local_port"); port && port->asInteger()) {
        const auto number = *port->asInteger();
        // A port outside 1-65535, such as 70000, leaves localPort unset, so the global port
        // applies.
        if (number > 0 && number < 65536) options.localPort = static_cast<int>(number);
    }
    options.localForwards = textsOf(dictionary->find("local_forwards"));
    options.remoteForwards = textsOf(dictionary->find("remote_forwards"));
    if (const Value* jump = dictionary->find("jump"); jump && jump->asText()) {
        options.jump = *jump->asText();
    }
    if (const Value* socks = dictionary->find("socks"); socks && socks->asBoolean()) {
        options.socks = *socks->asBoolean();
    }
    return options;
}

Value tunnelOptionsValue(const TunnelOptions& options) {
    Dictionary dictionary;
    if (options.localPort) dictionary.set("local_port", Value(*options.localPort));
    if (!options.localForwards.empty()) {
        dictionary.set("local_forwards", arrayOf(options.localForwards));
    }
    if (!options.remoteForwards.empty()) {
        dictionary.set("remote_forwards", arrayOf(options.remoteForwards));
    }
    if (!options.jump.empty()) dictionary.set("jump", Value(options.jump));
    // SOCKS is stored only when off, because on is the default.
    if (!options.socks) dictionary.set("socks", Value(false));
    return Value(std::move(dictionary));
}

std::map<std::string, TunnelOptions> tunnelOptionsByProfile(const Value* stored) {
    std::map<std::string, TunnelOptions> all;
    const Dictionary* dictionary = stored ? stored->asDictionary() : nullptr;
    if (!dictionary) return all;
    for (const auto& entry : *dictionary) all[entry.key] = tunnelOptionsFrom(entry.value);
    return all;
}

Value tunnelOptionsDictionary(const std::map<std::string, TunnelOptions>& options) {
    Dictionary dictionary;
    for (const auto& [id, entry] : options) {
        // A profile set back to default options loses its entry entirely.
        if (!entry.empty()) dictionary.set(id, tunnelOptionsValue(entry));
    }
    return Value(std::move(dictionary));
}

TunnelOptions storedTunnelOptions(const std::string& proxyId) {
    const auto stored = standardPreferences().objectForKey(kTunnelOptionsKey);
    const Dictionary* dictionary = stored ? stored->asDictionary() : nullptr;
    const Value* entry = dictionary ? dictionary->find(proxyId) : nullptr;
    // A profile with no stored entry gets the defaults: SOCKS on, no forwards and no jump host.
    return entry ? tunnelOptionsFrom(*entry) : TunnelOptions{};
}

}  // namespace moletrail
