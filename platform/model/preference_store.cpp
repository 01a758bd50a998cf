/*
 * Keeps the preferences in one property-list file, read through a cached snapshot and changed only
 * under a file lock. Readers go through load(), which answers from pending_ during an update, from
 * snapshot_ when the file's metadata still matches, and otherwise reads and parses the file again.
 * Every change goes through change() and update(). update() takes the lock, loads the store into
 * pending_, runs the body, writes pending_ as XML once if anything changed, and clears pending_ on
 * every exit. Outside an update, setObject and removeObject each open their own update, so each
 * one is a separate locked write.
 */
#include "platform/model/preference_store.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>

#include "platform/model/plist_value.h"
#include "platform/system/atomic_file.h"
#include "platform/system/files.h"
#include "platform/system/home.h"
#include "platform/system/log.h"
#include "platform/system/own_directory.h"

namespace moletrail {

std::string PreferenceStore::defaultPath() {
    // A variable that is set but empty counts as unset, and the default path is used.
    if (const char* path = std::getenv("MOLETRAIL_PREFERENCES"); path && *path) return path;
    return joinPath(joinPath(configHome(), "moletrail"), "com.quillmoor.moletrail.plist");
}

namespace {

// A file's times move in steps of the kernel's coarse clock: a file changed
// within this of its reading may change again with the same times.
constexpr std::int64_t kRacyNanoseconds = 2'000'000'000;

// Folds whole seconds and the nanosecond part into one count, so two times compare as plain
// integers.
std::int64_t nanoseconds(const timespec& time) {
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// What tells one version of the file from another; none when it cannot be
// trusted to (no file, or changed too recently).
std::optional<std::array<std::int64_t, 7>> stampOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With a modification time one second before now, 1'000'000'000 is below the two-second bound,
    // so no stamp is given. Every load() then reads the file again until it has aged past the
    // bound.
    if (nanoseconds(now) - nanoseconds(status.st_mtim) < kRacyNanoseconds) return std::nullopt;
    // Device and inode tell a file put in place by rename from the one it replaced; size, both
    // times, mode and link count catch changes made in place.
    return std::array<std::int64_t, 7>{std::int64_t(status.st_dev),  std::int64_t(status.st_ino),
                                       std::int64_t(status.st_size), nanoseconds(status.st_mtim),
                                       nanoseconds(status.st_ctim),  std::int64_t(status.st_mode),
                                       std::int64_t(status.st_nlink)};
}

}  // namespace

std::optional<Dictionary> PreferenceStore::load() const {
    // Inside update(), readings see the locked file plus the changes made so far, not what is on
    // disk.
    if (pending_) return *pending_;
    // Taken before the reading: a change after it shows at the next one.
    const auto stamp = stampOf(path_);
    if (stamp && snapshot_ && snapshot_->stamp == *stamp) return snapshot_->all;
    // Dropped before reading, so a failed or damaged reading leaves no stale copy to answer later
    // calls.
    snapshot_.reset();
    const auto content = readWholeFile(path_, kMaxStoreFileSize);
    // No content at all counts as an empty store, not as damage.
    if (!content) return Dictionary();
    if (content->status != ReadStatus::kRead) {
        logError("The preference file " + path_ + " cannot be read");
        return std::nullopt;
    }
    PlistPtr root = parsePlist(content->bytes);
    auto value = root ? valueFromPlist(root.get()) : std::nullopt;
    // A root that is not a dictionary is treated like a file that cannot be parsed: it is logged
    // and none is returned, so update() stops with kDamaged and never overwrites it.
    if (!value || !value->asDictionary()) {
        logError("The preference file " + path_ +
                 " is damaged (it cannot be parsed, or holds text that is not UTF-8); it is left "
                 "as it is");
        return std::nullopt;
    }
    // Kept only with a stamp that can be trusted, and copied here before the move below empties
    // the value.
    if (stamp) snapshot_ = Snapshot{*stamp, *value->asDictionary()};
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
    // std::to_string writes six decimals, so 1.5 gives "1.500000".
    if (const auto* real = value->asReal()) return std::to_string(*real);
    if (const auto* flag = value->asBoolean()) return *flag ? "1" : "0";
    return std::nullopt;
}

std::int64_t PreferenceStore::integerForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    // A missing key, or a value that is neither a number nor a text, gives 0.
    return value && (value->isNumber() || value->asText()) ? value->integerValue() : 0;
}

bool PreferenceStore::boolForKey(std::string_view key) const {
    const auto value = objectForKey(key);
    return value && (value->isNumber() || value->asText()) && value->boolValue();
}

std::optional<Array> PreferenceStore::arrayForKey(std::string_view key) const {
    auto value = objectForKey(key);
    if (!value || !value->asArray()) return std::nullopt;
    // Moves out of the copy that objectForKey returned; the store itself is untouched.
    return std::move(*value->asArray());
}

PreferenceStatus PreferenceStore::setObject(std::string_view key, const Value& value) {
    return change(key, value);
}

PreferenceStatus PreferenceStore::removeObject(std::string_view key) {
    return change(key, std::nullopt);
}

PreferenceStatus PreferenceStore::synchronize() const {
    // Goes through load(), so a readable file also refreshes the snapshot.
    return load() ? PreferenceStatus::kOk : PreferenceStatus::kDamaged;
}

PreferenceStatus PreferenceStore::change(std::string_view key, const std::optional<Value>& value) {
    // True when the store changed (removing a missing key does not).
    const auto apply = [&] {
        // Removing a missing key reports no change, so removeObject on an absent key writes
        // nothing. Setting always counts as a change, even when the value is the same.
        if (!value) return pending_->erase(key);
        pending_->set(std::string(key), *value);
        return true;
    };
    // Nested in an update's body: only pending_ changes, and update() writes it when the body
    // returns.
    if (pending_) {  // inside update(): written when it ends
        if (apply()) pendingChanged_ = true;
        return PreferenceStatus::kOk;
    }
    return update([&] {
        // Assigned rather than or-ed, because this body makes exactly one change.
        pendingChanged_ = apply();
        return true;
    });
}

PreferenceStatus PreferenceStore::update(const std::function<bool()>& body) {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    if (directory == joinPath(configHome(), "moletrail")) {
        // Our own directory: nobody else may be able to write into it.
        if (const auto problem = ownDirectoryProblem(directory.string())) {
            logError("The preferences are not written: " + *problem);
            return PreferenceStatus::kFailed;
        }
    } else if (!directory.empty()) {
        // Any other parent directory is created as private; a bare file name has an empty parent
        // and needs none.
        createPrivateDirectories(directory.string());
    }
    // Held until update() returns, across the load, the body and the write.
    const FileLock lock(path_, true);
    if (!lock.held()) {
        logError("Cannot lock the preference file " + path_);
        return PreferenceStatus::kFailed;
    }
    // pending_ is empty at this point, so load() reads the file or its snapshot, not the state of
    // an earlier update.
    auto all = load();
    if (!all) return PreferenceStatus::kDamaged;
    pending_ = std::move(*all);
    pendingChanged_ = false;
    // Resets pending_ on every exit, including a body or write that throws, so later readings go
    // back to the file.
    struct EndOfUpdate {
        std::optional<Dictionary>& pending;
        ~EndOfUpdate() { pending.reset(); }
    } end{pending_};
    // A body that changed nothing (it only read, or found nothing to do)
    // leaves the file as it is.
    if (!body() || !pendingChanged_) return PreferenceStatus::kOk;
    // Written while the lock is still held, and before the guard clears pending_.
    return write(*pending_);
}

PreferenceStatus PreferenceStore::write(const Dictionary& all) {
    // A null root means the dictionary has no property-list form; the file is left as it is.
    PlistPtr root = plistFromValue(Value(all));
    if (!root) {
        logError("Cannot write the preference file " + path_ +
                 ": a text in it is not valid UTF-8; nothing was changed");
        return PreferenceStatus::kFailed;
    }
    // Mode 0600: only the owner may read or write the new file.
    if (!replaceFileAtomically(path_, xmlPlist(root.get()), 0600)) {
        logError("Cannot write the preference file " + path_);
        return PreferenceStatus::kFailed;
    }
    return PreferenceStatus::kOk;
}

PreferenceStore& standardPreferences() {
    // Built on the first call, when the path is fixed; later changes to MOLETRAIL_PREFERENCES are
    // not seen.
    static PreferenceStore store(PreferenceStore::defaultPath());
    return store;
}

}  // namespace moletrail
