// The embedded file keychain: every item in one property-list file, mode
// 0600 in a 0700 directory. Each change reads the file, changes it and
// writes it back atomically (temporary file, fsync, rename) under an
// exclusive lock on a lock file beside it, so that programs changing it at
// the same time lose nothing. A file that cannot be parsed is never
// overwritten, and neither is a file its owner made read-only.
//
// The file is not encrypted: like the user's SSH keys, it is protected by
// its permissions alone.
#pragma once

#include <functional>
#include <string>

#include "platform/keychain/keychain.h"

namespace moletrail {

class FileKeychain : public Keychain {
  public:
    explicit FileKeychain(std::string path) : path_(std::move(path)) {}

    // $XDG_DATA_HOME/moletrail/keychain.plist ($HOME/.local/share when unset).
    static std::string defaultPath();

    std::string name() const override { return "file:" + path_; }

  protected:
    KeychainResult<ItemReference> doFind(const ItemQuery& query) override;
    KeychainResult<ItemReference> doAdd(const ItemQuery& query,
                                        std::span<const std::uint8_t> secret) override;
    KeychainResult<SecureBytes> doReadData(const ItemReference& item) override;
    KeychainStatus doModifyData(const ItemReference& item,
                                std::span<const std::uint8_t> secret) override;
    KeychainStatus doModifyAttribute(const ItemReference& item, ItemAttribute attribute,
                                     std::string_view value) override;
    KeychainStatus doDeleteItem(const ItemReference& item) override;
    KeychainResult<Access> doCopyAccess(const ItemReference& item) override;
    KeychainStatus doSetAccess(const ItemReference& item, const Access& access) override;

  private:
    // Calls `work` with the stored items under a lock (shared for reading,
    // exclusive for changing). When `work` returns kSuccess and `write` is
    // set, the items are written back.
    KeychainStatus withItems(bool write, const std::function<KeychainStatus(Array&)>& work);
    KeychainStatus changeItem(const ItemReference& item,
                              const std::function<void(Dictionary&)>& change);

    std::string path_;
};

}  // namespace moletrail
