#include "platform/model/preference_store.h"

#include <cstdlib>
#include <filesystem>

#include "platform/model/plist_value.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"

namespace moletrail {

std::string PreferenceStore::defaultPath() {
    if (const char* path = std::getenv("MOLETRAIL_PREFERENCES"); path && *path) return path;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::string base = configHome && *configHome == '/'
                                 ? std::string(configHome)
                                 : joinPath(homeDirectory(), ".config");
    return joinPath(joinPath(base, "moletrail"), "com.quillmoor.moletrail.plist");
}

std::optional<Dictionary> PreferenceStore::load() const {
    const auto content = readWholeFile(path_, kMaxStoreFileSize);
    if (!content) return Dictionary();
    if (content->status != ReadStatus::kRead) {
        logLine("The preference file " + path_ + " cannot be read");
        return std::nullopt;
    }
    PlistPtr root = parsePlist(content->bytes);
    auto value = root ? valueFromPlist(root.get()) : std::nullopt;
    if (!value || !value->asDictionary()) {
        logLine("The preference file " + path_ +
                " is damaged and cannot be parsed; it is left as it is");
        return std::nullopt;
    }
    return std::move(*value->asDictionary());
}

std::optional<Value> PreferenceStore::objectForKey(std::string_view key) const {
    const auto all = load();
    const Value* value = all ? all->find(key) : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

std::optional<std::string> PreferenceStore::stringForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    if (!value) return std::nullopt;
    if (const auto* text = value->asText()) return *text;
    if (const auto* integer = value->asInteger()) return std::to_string(*integer);
    if (const auto* real = value->asReal()) return std::to_string(*real);
    if (const auto* flag = value->asBoolean()) return *flag ? "1" : "0";
    return std::nullopt;
}

std::int64_t PreferenceStore::integerForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    return value && (value->isNumber() || value->asText()) ? value->integerValue() : 0;
}

bool PreferenceStore::boolForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    return value && (value->isNumber() || value->asText()) && value->boolValue();
}

std::optional<Array> PreferenceStore::arrayForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value || !value->asArray()) return std::nullopt;
    return std::move(*value->asArray());
}

PreferenceStatus PreferenceStore::setObject(std::string_view key, const Value& value) {
    return change(key, value);
}

PreferenceStatus PreferenceStore::removeObject(std::string_view key) {
    return change(key, std::nullopt);
}

PreferenceStatus PreferenceStore::synchronize() const {
    return load() ? PreferenceStatus::kOk : PreferenceStatus::kDamaged;
}

PreferenceStatus PreferenceStore::change(std::string_view key, const std::optional<Value>& value) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    if (!directory.empty()) createPrivateDirectories(directory.string());
    const FileLock lock(path_, true);
    if (!lock.held()) {
        logLine("Cannot lock the preference file " + path_);
        return PreferenceStatus::kFailed;
    }
    auto all = load();
    if (!all) return PreferenceStatus::kDamaged;
    if (value) {
        all->set(std::string(key), *value);
    } else if (!all->erase(key)) {
        return PreferenceStatus::kOk;
    }
    PlistPtr root = plistFromValue(Value(std::move(*all)));
    if (!root || !replaceFileAtomically(path_, xmlPlist(root.get()), 0600)) {
        logLine("Cannot write the preference file " + path_);
        return PreferenceStatus::kFailed;
    }
    return PreferenceStatus::kOk;
}

PreferenceStore& standardPreferences() {
    static PreferenceStore store(PreferenceStore::defaultPath());
    return store;
}

}  // namespace moletrail
