/*
 * Checks the profile record model: fresh identifiers, the ordered property keys of the SSH base
 * record and of the proxy record that extends it, building records from dictionaries and reading
 * them back, copying, equality and null markers. Each test builds records directly or through
 * initWithDictionary, then compares accessors, valueForKey and dictionaryValue. The nullMarkers
 * helper counts entries whose value is null, which separates unset fields from set ones.
 */
#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

#include "platform/model/uuid.h"
#include "profiles/qm_proxy.h"
#include "profiles/qm_ssh_base_info.h"

namespace moletrail {
namespace {

// Counts null entries. A fresh QMProxy gives 19 because only proxy_id is set, and a fresh
// QMSSHBaseInfo gives 9 because none of its fields are set.
std::size_t nullMarkers(const Dictionary& d) {
    std::size_t count = 0;
    for (const auto& [key, value] : d) count += value.isNull() ? 1 : 0;
    return count;
}

TEST(UUIDTest, UpperCaseGroupsAndFresh) {
    // Only upper-case hex digits in 8-4-4-4-12 groups match, so a lower-case or braced UUID fails
    // the first assertion.
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uuid = newUUIDString();
        ASSERT_TRUE(std::regex_match(uuid, shape)) << uuid;
        // insert reports false in .second on a repeat, so any duplicate among the 1000 strings
        // stops the test.
        ASSERT_TRUE(seen.insert(uuid).second);
    }
}

TEST(ProfileModelTest, PropertyKeysInDeclarationOrder) {
    const std::vector<std::string> base = {"ssh_host",     "ssh_user",           "ssh_port",
                                           "auth_method",  "private_key",        "prompt_password",
                                           "auto_connect", "enable_compression", "fingerprint"};
    // The comparison is on an ordered vector, so reordering the declared properties fails even if
    // the set of keys stays the same.
    EXPECT_EQ(QMSSHBaseInfo::recordClassInfo().propertyKeys(), base);
    auto proxyKeys = QMProxy::recordClassInfo().propertyKeys();
    ASSERT_EQ(proxyKeys.size(), 20u);
    // The proxy's first nine keys must be exactly the base keys in the same order, with proxy_id
    // at index 9 and privatekey_path last of 20.
    EXPECT_TRUE(std::equal(base.begin(), base.end(), proxyKeys.begin()));
    EXPECT_EQ(proxyKeys[9], "proxy_id");
    EXPECT_EQ(proxyKeys[19], "privatekey_path");
    // privateKey is passed to initWithDictionary below but is not a declared property, so it must
    // not appear among the keys.
    EXPECT_EQ(std::count(proxyKeys.begin(), proxyKeys.end(), "privateKey"), 0);
}

TEST(ProfileModelTest, FreshProxyHasIdentifierAndNineteenNullMarkers) {
    QMProxy a;
    QMProxy b;
    ASSERT_TRUE(a.proxy_id() && a.proxy_id()->asText());
    EXPECT_EQ(a.proxy_id()->asText()->size(), 36u);
    // Each construction draws its own identifier, so two proxies made back to back must differ.
    EXPECT_NE(a.proxy_id(), b.proxy_id());
    const Dictionary d = a.dictionaryValue();
    EXPECT_EQ(d.size(), 20u);
    EXPECT_EQ(nullMarkers(d), 19u);
    // dictionaryValue carries the identifier itself under proxy_id, so the 19 null markers are all
    // the other fields.
    EXPECT_EQ(*d.find("proxy_id"), *a.proxy_id());
}

TEST(ProfileModelTest, PlainBaseHasNineEntriesAndNoIdentifier) {
    QMSSHBaseInfo base;
    const Dictionary d = base.dictionaryValue();
    EXPECT_EQ(d.size(), 9u);
    EXPECT_EQ(nullMarkers(d), 9u);
    EXPECT_FALSE(d.contains("proxy_id"));
    EXPECT_FALSE(base.valueForKey("proxy_id"));
}

TEST(ProfileModelTest, BuildingStoresValuesAsTheyComeAndIgnoresUnknownKeys) {
    // Values are stored without conversion: the text "22" stays text, an explicit Null leaves
    // auth_method absent, and keys that are not properties are dropped.
    auto p = QMProxy::initWithDictionary(Dictionary{
        {"ssh_host", "example.org"},
        {"ssh_port", "22"},
        {"no_such_field", "ignored"},
        {"auth_method", Null{}},
        {"privateKey", "derived, never stored"},
    });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ssh_host(), Value("example.org"));
    EXPECT_EQ(p->ssh_port(), Value("22"));
    // integerValue converts on read, so a port stored as text still reads as 22.
    EXPECT_EQ(integerValue(p->ssh_port()), 22);
    EXPECT_FALSE(p->auth_method());
    EXPECT_FALSE(p->valueForKey("no_such_field"));
    EXPECT_FALSE(p->dictionaryValue().contains("no_such_field"));
    EXPECT_FALSE(p->dictionaryValue().contains("privateKey"));

    auto numeric = QMProxy::initWithDictionary(p->dictionaryValue());
    numeric->setSsh_port(22);
    // Both records share the same identifier, so the only difference is integer 22 against text
    // "22": equality compares stored values together with their types.
    EXPECT_FALSE(*numeric == *p);
}

TEST(ProfileModelTest, IdentifierFromDictionary) {
    auto withoutEntry = QMProxy::initWithDictionary(Dictionary{{"ssh_host", "h"}});
    auto again = QMProxy::initWithDictionary(Dictionary{{"ssh_host", "h"}});
    // With no proxy_id entry a fresh identifier is drawn, different on each build.
    ASSERT_TRUE(withoutEntry->proxy_id());
    EXPECT_NE(withoutEntry->proxy_id(), again->proxy_id());

    auto nullEntry = QMProxy::initWithDictionary(Dictionary{{"proxy_id", Null{}}});
    // An explicit null proxy_id is kept rather than replaced, so all 20 fields are null markers.
    EXPECT_FALSE(nullEntry->proxy_id());
    EXPECT_EQ(nullMarkers(nullEntry->dictionaryValue()), 20u);

    auto given = QMProxy::initWithDictionary(Dictionary{{"proxy_id", "ID-1"}});
    EXPECT_EQ(given->proxy_id(), Value("ID-1"));
}

TEST(ProfileModelTest, CopyRenewsOnlyTheIdentifier) {
    QMProxy source;
    source.setSsh_host("h");
    source.setSsh_port(2222);
    source.setProxy_command(true);
    // copyWithZone keeps every field except proxy_id, which it renews, so the copy is unequal to
    // its source.
    auto copied = source.copyWithZone();
    EXPECT_EQ(copied->ssh_host(), source.ssh_host());
    EXPECT_EQ(copied->ssh_port(), source.ssh_port());
    EXPECT_EQ(copied->proxy_command(), source.proxy_command());
    EXPECT_NE(copied->proxy_id(), source.proxy_id());
    EXPECT_FALSE(*copied == source);
    // The virtual copy of the base class does the same.
    const Record& asRecord = source;
    // copy through a Record reference dispatches to the proxy class, as recordClass shows, and it
    // also renews the identifier.
    auto viaBase = asRecord.copy();
    EXPECT_EQ(&viaBase->recordClass(), &QMProxy::recordClassInfo());
    EXPECT_NE(viaBase->valueForKey("proxy_id"), source.proxy_id());

    QMSSHBaseInfo base;
    base.setSsh_host("h");
    // The base record has no identifier to renew, so its copy compares equal.
    EXPECT_TRUE(*base.copy() == base);
}

TEST(ProfileModelTest, EqualityIsOverExactClassAndEveryField) {
    QMProxy p;
    EXPECT_TRUE(p == p);
    auto same = QMProxy::initWithDictionary(p.dictionaryValue());
    EXPECT_TRUE(*same == p);
    EXPECT_EQ(same->hash(), p.hash());

    same->setFingerprint("ab:cd");
    EXPECT_FALSE(*same == p);
    // Setting nullopt removes the fingerprint again, and equality returns.
    same->setFingerprint(std::nullopt);
    EXPECT_TRUE(*same == p);

    // Same fields, other class: a proxy without identifier and a plain base.
    auto noId = QMProxy::initWithDictionary(Dictionary{{"proxy_id", Null{}}, {"ssh_host", "h"}});
    auto base = QMSSHBaseInfo::initWithDictionary(Dictionary{{"ssh_host", "h"}});
    // Equality requires the exact same record class, checked in both orders.
    EXPECT_FALSE(*noId == *base);
    EXPECT_FALSE(*base == *noId);
}

TEST(ProfileModelTest, SettingNullMarkerMakesFieldAbsent) {
    QMProxy p;
    p.setSsh_user("me");
    // A Value holding Null clears the field, while the empty text below is kept as a real value.
    p.setSsh_user(Value(Null{}));
    EXPECT_FALSE(p.ssh_user());
    p.setSsh_user("");
    ASSERT_TRUE(p.ssh_user());
    EXPECT_EQ(p.ssh_user(), Value(""));
}

}  // namespace
}  // namespace moletrail
