/*
 * Exercises the keyed-archive writer and reader on QMProxy records: round trips of single records
 * and lists, the NSKeyedArchiver layout of what is written, the MTLModelVersion check, fresh
 * identifiers for records stored without one, a fixture in the platform's shape, and malformed
 * archives that must each fail the whole read. An archive's parts refer to each other by UID
 * indices into the $objects array, and objectAt follows one such reference. editArchive parses a
 * written archive, lets a lambda alter the root object or append to $objects, and writes the tree
 * back in binary form. Each malformed case therefore starts from a valid archive.
 */
#include "platform/model/keyed_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "keys/qm_ssh_private_key.h"
#include "platform/model/plist_value.h"
#include "profiles/qm_proxy.h"

namespace moletrail {
namespace {

// Reads the whole file byte for byte from the fixture directory. A missing file leaves the stream
// failed and gives empty Bytes, which the fixture test checks before use.
Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(MOLETRAIL_TEST_FIXTURES) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The returned pointers borrow from the unique_ptrs, so the vector passed in must outlive every
// use of the result.
std::vector<const Record*> pointers(const std::vector<std::unique_ptr<QMProxy>>& records) {
    std::vector<const Record*> result;
    for (const auto& r : records) result.push_back(r.get());
    return result;
}

// A UID reference holds an index into $objects. It is narrowed to 32 bits because
// plist_array_get_item takes that width.
plist_t objectAt(plist_t objects, plist_t reference) {
    std::uint64_t uid = 0;
    plist_get_uid_val(reference, &uid);
    return plist_array_get_item(objects, static_cast<std::uint32_t>(uid));
}

// Applies `change(rootObject, objects)` to an archive and returns the result.
template <class Change>
Bytes editArchive(const Bytes& archive, Change change) {
    PlistPtr root = parsePlist(archive);
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    // $top.root is itself a UID reference, so it is followed to reach the root object. For
    // archiveRecord that is the record; for archiveRecordList it is the array object holding
    // NS.objects.
    plist_t top = plist_dict_get_item(plist_dict_get_item(root.get(), "$top"), "root");
    change(objectAt(objects, top), objects);
    // The edited tree is always written back in binary form, whatever the lambda changed.
    return binaryPlist(root.get());
}

TEST(KeyedArchiveTest, ListOfProxiesRoundTripsWithEveryValueKind) {
    std::vector<std::unique_ptr<QMProxy>> proxies;
    proxies.push_back(std::make_unique<QMProxy>());
    proxies[0]->setSsh_host("ssh.example.org");
    proxies[0]->setSsh_port(22);
    proxies[0]->setSsh_user("Zoë");
    // Kept as text because Value("2") and Value(2) are unequal, so the equality check below also
    // proves that the kind survives.
    proxies[0]->setProxy_command_type("2");
    proxies.push_back(std::make_unique<QMProxy>());
    proxies[1]->setAuth_method(-1);
    proxies[1]->setProxy_command_port(1080.5);
    proxies[1]->setLan_share(true);
    // A nested array holding data, text and a dictionary with an empty array reaches every kind of
    // value the archive writes inside a field.
    proxies[1]->setFingerprint(Value(
        Array{Value(Bytes{0, 255}), Value("x"), Value(Dictionary{{"k", 1}, {"l", Array{}}})}));
    const Bytes archive = *archiveRecordList(pointers(proxies));
    auto read = unarchiveList<QMProxy>(archive);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        ASSERT_TRUE((*read)[i]);
        EXPECT_TRUE(*(*read)[i] == *proxies[i]) << i;
    }
    // Checked apart from the equality above, so that the sign of a negative integer is looked at
    // on its own.
    EXPECT_EQ((*read)[1]->auth_method(), Value(-1));
    EXPECT_EQ((*read)[1]->fingerprint(), proxies[1]->fingerprint());
}

TEST(KeyedArchiveTest, LayoutIsThePlatformArchiversOne) {
    QMProxy proxy;
    proxy.setSsh_host("h");
    PlistPtr root = parsePlist(*archiveRecord(proxy));
    ASSERT_TRUE(root);
    EXPECT_EQ(plistString(plist_dict_get_item(root.get(), "$archiver")), "NSKeyedArchiver");
    // The archiver version is 100000, and slot 0 of $objects holds the $null placeholder.
    EXPECT_EQ(valueFromPlist(plist_dict_get_item(root.get(), "$version")), Value(100000));
    plist_t objects = plist_dict_get_item(root.get(), "$objects");
    EXPECT_EQ(plistString(plist_array_get_item(objects, 0)), "$null");

    plist_t record =
        objectAt(objects, plist_dict_get_item(plist_dict_get_item(root.get(), "$top"), "root"));
    // Only present fields, plus the version and the class.
    std::set<std::string> keys;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(record, &iter);
    // plist_dict_next_item allocates each key for the caller, so the key is freed after it is
    // copied into the set. A null item marks the end, and the iterator itself is freed once after
    // the loop.
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(record, iter, &key, &item);
        if (!item) break;
        keys.insert(key);
        std::free(key);
    }
    std::free(iter);
    // proxy_id appears though only ssh_host was set, so a new record carries an identifier, while
    // fields never set are left out.
    EXPECT_EQ(keys, (std::set<std::string>{"$class", "MTLModelVersion", "proxy_id", "ssh_host"}));
    // MTLModelVersion is stored as a reference to an object holding 0, not inline in the record.
    EXPECT_EQ(valueFromPlist(objectAt(objects, plist_dict_get_item(record, "MTLModelVersion"))),
              Value(0));
    plist_t description = objectAt(objects, plist_dict_get_item(record, "$class"));
    EXPECT_EQ(plistString(plist_dict_get_item(description, "$classname")), "QMProxy");
    // $classes lists the class and then its ancestors up to NSObject, most derived first.
    EXPECT_EQ(valueFromPlist(plist_dict_get_item(description, "$classes")),
              Value(Array{"QMProxy", "QMSSHBaseInfo", "NSObject"}));
}

TEST(KeyedArchiveTest, VersionAboveZeroIsRefusedAndMissingVersionIsAccepted) {
    QMProxy proxy;
    proxy.setSsh_host("h");
    const Bytes archive = *archiveRecord(proxy);
    const Bytes newer = editArchive(archive, [](plist_t record, plist_t) {
        // Puts the integer 1 straight into the record in place of the written reference.
        plist_dict_set_item(record, "MTLModelVersion", plist_new_uint(1));
    });
    EXPECT_FALSE(unarchive<QMProxy>(newer));

    const Bytes unversioned = editArchive(archive, [](plist_t record, plist_t) {
        // With the key gone, the reader takes the record as acceptable and reads it back equal to
        // what was written.
        plist_dict_remove_item(record, "MTLModelVersion");
    });
    auto read = unarchive<QMProxy>(unversioned);
    ASSERT_TRUE(read);
    EXPECT_TRUE(*read == proxy);
}

TEST(KeyedArchiveTest, RecordWithoutIdentifierGetsANewOneOnEachRead) {
    // A Null proxy_id leaves the record with no identifier, so the archive is written without one.
    auto proxy = QMProxy::initWithDictionary(Dictionary{{"proxy_id", Null{}}, {"ssh_host", "h"}});
    const Bytes archive = *archiveRecord(*proxy);
    auto first = unarchive<QMProxy>(archive);
    auto second = unarchive<QMProxy>(archive);
    ASSERT_TRUE(first && second && first->proxy_id() && second->proxy_id());
    // Each read generates its own identifier, so two reads of the same bytes give different ones.
    EXPECT_NE(first->proxy_id(), second->proxy_id());
}

TEST(KeyedArchiveTest, ReadsTheFixtureInThePlatformsOwnShape) {
    const Bytes xml = readFixture("platform-archive-proxies.plist");
    ASSERT_FALSE(xml.empty());
    PlistPtr parsed = parsePlist(xml);
    ASSERT_TRUE(parsed);
    // The fixture is read once as XML and once re-encoded as binary, so both forms must give the
    // same records.
    for (const Bytes& archive : {xml, binaryPlist(parsed.get())}) {
        auto read = unarchiveList<QMProxy>(archive);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 2u);
        const QMProxy& first = *(*read)[0];
        EXPECT_EQ(first.proxy_id(), Value("6F1E2C1A-0B3D-4C5E-8F70-A1B2C3D4E5F6"));
        EXPECT_EQ(first.ssh_host(), Value("gateway.example.net"));
        EXPECT_EQ(first.ssh_port(), Value(2222));
        EXPECT_EQ(first.ssh_user(), Value("alice"));
        EXPECT_EQ(first.proxy_command(), Value(true));
        EXPECT_EQ(first.auth_method(), Value(0));
        EXPECT_FALSE(first.fingerprint());
        const QMProxy& second = *(*read)[1];
        EXPECT_EQ(second.ssh_host(), Value("gateway.example.net"));
        // Compared through integerValue, so any stored kind that reads as 1 passes.
        EXPECT_EQ(integerValue(second.auth_method()), 1);
        EXPECT_EQ(second.private_key(), Value("3c6fe57167d2496ba9b956c3741ca9adae97c6e1"));
        EXPECT_EQ(integerValue(second.proxy_command_port()), 1080);
    }
}

// A list that is broken anywhere, even in one record, is refused as a whole rather than read with
// that record dropped. The last check reads the unedited archive, which shows that each failure
// comes from its case's change.
TEST(KeyedArchiveTest, FailuresFailTheWholeRead) {
    std::vector<std::unique_ptr<QMProxy>> proxies;
    proxies.push_back(std::make_unique<QMProxy>());
    proxies.push_back(std::make_unique<QMProxy>());
    proxies[1]->setSsh_host("second");
    const Bytes archive = *archiveRecordList(pointers(proxies));

    struct Case {
        const char* name;
        Bytes archive;
    };
    const Case cases[] = {
        {"not a property list", Bytes{'n', 'o', 'p', 'e'}},
        // Once crashed the reader (kept from the fuzzer).
        {"the fuzzer's crash input", readFixture("fuzz-crash-keyed-archive.bplist")},
        {"a key record read as a proxy", *archiveRecord(QMSSHPrivateKey())},
        {"a single record read as a list", *archiveRecord(QMProxy())},
        {"a field holding an object of an unknown class",
         editArchive(archive,
                     [](plist_t list, plist_t objects) {
                         // Follows the second entry of the list's NS.objects to the record whose
                         // ssh_host is "second".
                         plist_t second = objectAt(
                             objects,
                             plist_array_get_item(plist_dict_get_item(list, "NS.objects"), 1));
                         plist_t date = plist_new_dict();
                         plist_dict_set_item(date, "NS.time", plist_new_real(1.0));
                         plist_dict_set_item(date, "$class",
                                             plist_copy(plist_dict_get_item(list, "$class")));
                         // The class reference now names NSArray; rename it.
                         plist_t description = plist_new_dict();
                         plist_dict_set_item(description, "$classname", plist_new_string("NSDate"));
                         plist_array_append_item(objects, description);
                         // The description was appended just before this, so its index is the
                         // array size minus one.
                         plist_dict_set_item(date, "$class",
                                             plist_new_uid(plist_array_get_size(objects) - 1));
                         plist_array_append_item(objects, date);
                         // The date object is appended last, so the same size-minus-one arithmetic
                         // now names it. The order of the two appends decides which index each
                         // object gets.
                         plist_dict_set_item(second, "ssh_host",
                                             plist_new_uid(plist_array_get_size(objects) - 1));
                     })},
        {"a text that is not UTF-8",
         [&] {
             PlistPtr root = parsePlist(archive);
             std::string xml = xmlPlist(root.get());
             // 23 is the length of "<string>second</string>": 8, 6 and 9 bytes. The literal is
             // split after \xe9 because \xe9c would be read as one longer hex escape.
             xml.replace(xml.find("<string>second</string>"), 23,
                         "<string>s\xe9"
                         "cond</string>");
             return Bytes(xml.begin(), xml.end());
         }()},
        {"a reference out of range", editArchive(archive,
                                                 [](plist_t list, plist_t) {
                                                     // Adds a member whose UID points far past the end of
                                                     // $objects.
                                                     plist_array_append_item(
                                                         plist_dict_get_item(list, "NS.objects"),
                                                         plist_new_uid(9999));
                                                 })},
        {"an unknown record class",
         editArchive(
             archive,
             [](plist_t list, plist_t objects) {
                 plist_t first = objectAt(
                     objects, plist_array_get_item(plist_dict_get_item(list, "NS.objects"), 0));
                 // Renames the class description that the first record points to, so its class
                 // name is no longer one the reader knows.
                 plist_t description = objectAt(objects, plist_dict_get_item(first, "$class"));
                 plist_dict_set_item(description, "$classname", plist_new_string("QMOther"));
             })},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(unarchiveList<QMProxy>(c.archive)) << c.name;
    }
    EXPECT_TRUE(unarchiveList<QMProxy>(archive));
}

TEST(KeyedArchiveTest, ObjectThatIsItsOwnReferenceFailsCleanly) {
    QMProxy proxy;
    proxy.setSsh_host("h");
    const Bytes archive = editArchive(*archiveRecord(proxy), [](plist_t record, plist_t objects) {
        plist_t reference = plist_dict_get_item(record, "ssh_host");
        std::uint64_t uid = 0;
        plist_get_uid_val(reference, &uid);
        // The object at ssh_host's index is replaced by a UID naming that same index, so following
        // it leads back to itself. The read must end in failure rather than loop.
        plist_array_set_item(objects, plist_new_uid(uid), static_cast<std::uint32_t>(uid));
    });
    EXPECT_FALSE(unarchive<QMProxy>(archive));
}

TEST(KeyedArchiveTest, SelfReferencingArrayFailsCleanly) {
    QMProxy proxy;
    proxy.setFingerprint(Value(Array{"a"}));
    const Bytes archive = editArchive(*archiveRecord(proxy), [](plist_t record, plist_t objects) {
        plist_t array = objectAt(objects, plist_dict_get_item(record, "fingerprint"));
        plist_t members = plist_dict_get_item(array, "NS.objects");
        // The array's first member becomes a copy of the record's fingerprint reference, which
        // names the array itself.
        plist_array_set_item(members, plist_copy(plist_dict_get_item(record, "fingerprint")), 0);
    });
    EXPECT_FALSE(unarchive<QMProxy>(archive));
}

TEST(KeyedArchiveTest, EveryTruncationFailsWithoutCrashing) {
    QMProxy proxy;
    proxy.setSsh_host("truncated.example");
    proxy.setFingerprint(Value(Array{1, "two", Dictionary{{"three", 3.0}}}));
    const Bytes archive = *archiveRecord(proxy);
    ASSERT_TRUE(unarchive<QMProxy>(archive));
    // Every proper prefix is read, from empty to one byte short. A prefix may fail or may read,
    // but it must never give the full record back.
    for (std::size_t length = 0; length < archive.size(); ++length) {
        const Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(length));
        auto read = unarchive<QMProxy>(cut);
        if (read) {
            EXPECT_FALSE(*read == proxy) << length;
        }
    }
}

}  // namespace
}  // namespace moletrail
