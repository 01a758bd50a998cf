// The per-user preference store: one property-list file,
// $XDG_CONFIG_HOME/moletrail/com.quillmoor.moletrail.plist (MOLETRAIL_PREFERENCES
// overrides the path). A reading reads the file again only when it changed
// (its inode, size or times differ from the last reading's, or it was
// changed too recently for its times to tell); XML and binary files are
// read, XML is written. Every change is written at once,
// atomically (temporary file, fsync, rename) under a lock, so a crash or a
// second writer never leaves a half-written or mixed file. A file that
// cannot be parsed is reported with one line in the log and never
// overwritten.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/model/value.h"

namespace moletrail {

enum class PreferenceStatus { kOk, kDamaged, kFailed };

class PreferenceStore {
  public:
    explicit PreferenceStore(std::string path) : path_(std::move(path)) {}

    // The store of MOLETRAIL_PREFERENCES, or the default path.
    static std::string defaultPath();
    const std::string& path() const { return path_; }

    // The value exactly as stored, or none.
    std::optional<Value> objectForKey(std::string_view key) const;
    // A text as itself, a number in decimal; anything else none.
    std::optional<std::string> stringForKey(std::string_view key) const;
    // A number's integer value, a text's integer reading; otherwise 0.
    std::int64_t integerForKey(std::string_view key) const;
    // A boolean or number's truth, a text's flag reading; otherwise off.
    bool boolForKey(std::string_view key) const;
    // An array as itself; anything else none.
    std::optional<Array> arrayForKey(std::string_view key) const;

    PreferenceStatus setObject(std::string_view key, const Value& value);
    PreferenceStatus removeObject(std::string_view key);
    // Changes are written when made; this only reports whether the file is
    // readable, for callers that flush by habit.
    PreferenceStatus synchronize() const;

    // The whole store; none (logged) when the file cannot be parsed. A
    // missing file is an empty store.
    std::optional<Dictionary> load() const;

    // Runs `body` with the store's lock held, for a read-modify-write that no
    // other writer may cut into: inside it, every reading sees the file as it
    // was when the lock was taken plus the changes made so far, and the
    // changes are written together, once, when `body` returns true (nothing
    // is written when it returns false or throws, or changed nothing). kDamaged without running
    // `body` when the file cannot be parsed. Not reentrant.
    PreferenceStatus update(const std::function<bool()>& body);

  private:
    PreferenceStatus change(std::string_view key, const std::optional<Value>& value);
    PreferenceStatus write(const Dictionary& all);

    std::string path_;
    // The store as changed so far, while update() runs, and whether anything
    // was changed.
    std::optional<Dictionary> pending_;
    bool pendingChanged_ = false;
    // The file as last read, and what its metadata said then.
    struct Snapshot {
        std::array<std::int64_t, 7> stamp{};
        Dictionary all;
    };
    mutable std::optional<Snapshot> snapshot_;
};

// The store the programs share, at defaultPath() when first used.
PreferenceStore& standardPreferences();

}  // namespace moletrail
