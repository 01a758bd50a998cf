#include <gtest/gtest.h>

#include "keys/qm_ssh_private_key.h"
#include "platform/model/keyed_archive.h"
#include "profiles/qm_ssh_base_info.h"

namespace moletrail {
namespace {

TEST(KeyRecordTest, SixFieldsAllAbsentAtFirst) {
    QMSSHPrivateKey key;
    const Dictionary d = key.dictionaryValue();
    EXPECT_EQ(d.size(), 6u);
    for (const char* name :
         {"key_id", "key_name", "encrypted", "in_keychain", "notes", "imported_from"}) {
        ASSERT_TRUE(d.contains(name)) << name;
        EXPECT_TRUE(d.find(name)->isNull()) << name;
    }
}

TEST(KeyRecordTest, CopyEqualsSourceAndUnknownKeysAreIgnored) {
    auto key = QMSSHPrivateKey::initWithDictionary(Dictionary{
        {"key_id", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"key_name", "id_ed25519"},
        {"comment", "not a field"},
    });
    auto copied = key->copyWithZone();
    EXPECT_TRUE(*copied == *key);
    EXPECT_EQ(copied->hash(), key->hash());
    EXPECT_EQ(copied->key_id(), key->key_id());
    EXPECT_FALSE(copied->valueForKey("comment"));
}

TEST(KeyRecordTest, NeverEqualToAProfileWithTheSameEmptiness) {
    QMSSHPrivateKey key;
    QMSSHBaseInfo profile;
    EXPECT_FALSE(key == profile);
}

TEST(KeyRecordTest, ArchiveRoundTripKeepsClass) {
    QMSSHPrivateKey key;
    key.setKey_id("0123456789abcdef0123456789abcdef01234567");
    key.setKey_name("id_rsa (1)");
    key.setEncrypted(true);
    key.setImported_from("/home/u/.ssh/id_rsa");
    auto read = unarchive<QMSSHPrivateKey>(*archiveRecord(key));
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == key);
}

}  // namespace
}  // namespace moletrail
