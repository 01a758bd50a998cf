// moletrail key import|list|rename|delete|test
#include <iostream>

#include "app/json_text.h"
#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/input_checks.h"
#include "cli/json.h"
#include "cli/profile_making.h"
#include "cli/secret_input.h"
#include "handover/text_encodings.h"
#include "profiles/service/stored_lists.h"

namespace moletrail::cli {

namespace {

// Indexed by the result of testWithPassphrase, 0 to 3; the order matches the exit statuses
// described in the help of key test.
const char* kTestResults[] = {
    "the passphrase opens the key (or the key needs none)",
    "wrong passphrase",
    "the key file is missing",
    "the key tool failed",
};

// JSON mode prints every record as one array. Text mode prints id, name and origin per key. The
// empty-list hint goes to standard error, so standard output stays empty.
void listKeys(bool json) {
    const auto keys = loadKeys();
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& key : keys) array.push_back(toJson(*key));
        std::cout << app::jsonText(array, 2) << '\n';
        return;
    }
    if (keys.empty())
        std::cerr << "no imported keys; import one with 'moletrail key import PATH'\n";
    for (const auto& key : keys) {
        std::cout << fieldText(key->key_id()) << "  " << fieldText(key->key_name()) << "  (from "
                  << fieldText(key->imported_from()) << ")\n";
    }
}

// `key test` reports its result in its exit status (0-3); its own failures
// use this one.
constexpr int kKeyTestError = 4;

void testKey(const std::string& keyId, bool passphraseStdin) {
    const auto keys = loadKeys();
    // findKey turns the given id into an index into the loaded keys.
    const QMSSHPrivateKey& record = *keys[findKey(keys, keyId)];
    std::optional<std::string> passphrase;
    // Without the flag the passphrase stays absent, and the key is tested without one.
    if (passphraseStdin) {
        passphrase = readSecret("Passphrase: ");
        // Passphrases at or above the testable size are refused before ssh-keygen is run.
        if (!isTestablePassphrase(*passphrase)) {
            throw CliError("a passphrase of " + std::to_string(kMaxTestablePassphraseSize) +
                           " bytes or more cannot be tested through ssh-keygen");
        }
    }
    const int result = record.testWithPassphrase(passphrase);
    // The code and its meaning are printed first; a nonzero result then leaves through a CliError
    // with no message and the result as status, so main adds no line.
    std::cout << result << ": " << kTestResults[result] << '\n';
    if (result != 0) throw CliError("", result);
}

}  // namespace

// Returns the line describing the new key, for the caller to print once the store's lock is
// released.
std::string importKeyFile(const std::string& path) {
    requireText(path, "the key file's path");
    std::string line;
    // The copy and the record are made under one hold of the store's lock,
    // so concurrent imports neither lose records nor pick the same name.
    updateStore([&] {
        auto keys = loadKeys();
        // The id is derived from the file's content, so the same file imported twice is found by
        // id; when no id can be computed, no stored key matches.
        const auto keyId = sha1FileText(path);
        for (const auto& stored : keys) {
            if (keyId && fieldText(stored->key_id()) == *keyId) {
                throw CliError(path + " is already imported as '" + fieldText(stored->key_name()) +
                               "' (" + *keyId + ")");
            }
        }
        // privateKeyFromFile makes the copy that the record points to.
        auto key = QMSSHPrivateKey::privateKeyFromFile(path);
        if (!key) {
            throw CliError("cannot import " + path +
                           " (it is not a readable regular file of at most 1 MiB, or the copy "
                           "failed; see the line above)");
        }
        // Only what ssh-keygen reads as a private key: with no passphrase
        // (opens) or with one (a random one is refused as wrong).
        const int opened = key->testWithPassphrase(std::nullopt);
        // Result 0 means the key opens without a passphrase and 1 means a passphrase is needed;
        // anything else means ssh-keygen could not read it, so the copy is deleted before throwing
        // and no stray file is left behind.
        if (opened != 0 && opened != 1) {
            key->deleteImportedKeyFile();
            throw CliError(path +
                           " is not a private key that ssh-keygen can read (a public key, "
                           "or another kind of file?)");
        }
        // A key that refused the empty test is marked as encrypted.
        key->setEncrypted(opened == 1);
        line = fieldText(key->key_id()) + "  " + fieldText(key->key_name()) +
               (opened == 1 ? "  (protected by a passphrase)" : "");
        // The record is saved within the same hold of the lock as the copy, so another import
        // cannot pick the same name meanwhile.
        keys.push_back(std::move(key));
        saveKeys(keys);
    });
    return line;
}

namespace {

void renameKey(const Arguments& given) {
    const std::string keyId = given.text("key_id");
    const std::string newName = given.text("name");
    // The name becomes the copy's file name, so the file-name rule is checked first and the UTF-8
    // check second.
    if (!isValidKeyFileName(newName)) {
        throw CliError("a key name is a file name: not empty, not '.' or '..', without '/'");
    }
    requireText(newName, "the key name");
    updateStore([&] {
        auto keys = loadKeys();
        QMSSHPrivateKey& record = *keys[findKey(keys, keyId)];
        // The file is renamed before the record changes; if the rename fails, nothing is saved and
        // the record keeps its old name.
        if (!QMSSHPrivateKey::renamePrivateKeyFile(fieldText(record.key_name()), newName)) {
            throw CliError("cannot rename to '" + newName +
                           "': the name is taken or the file is missing");
        }
        record.setKey_name(newName);
        saveKeys(keys);
    });
    std::cout << "renamed to " << newName << '\n';
}

void deleteKey(const Arguments& given) {
    const std::string keyId = given.text("key_id");
    updateStore([&] {
        auto keys = loadKeys();
        const std::size_t index = findKey(keys, keyId);
        // The copy is deleted before the record is removed and the list saved, all under one hold
        // of the lock.
        keys[index]->deleteImportedKeyFile();
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(index));
        saveKeys(keys);
    });
    std::cout << "deleted " << keyId << '\n';
}

}  // namespace

std::vector<Command> keyCommands() {
    // The key argument is shared by rename, delete and test.
    const auto key = argument("key_id", "Key id", "<key>").required();
    return {
        group("key", "Manage imported private keys"),
        command(
            "key import", "Import a private key file",
            {argument("path", "Key file", "<file>").required()},
            [](const Arguments& given) { std::cout << importKeyFile(given.text("path")) << '\n'; }),
        command("key list", "List the imported keys",
                {flag("--json", "Print the key records as JSON")},
                [](const Arguments& given) { listKeys(given.given("--json")); }),
        command("key rename", "Give an imported key's copy a new file name",
                {key, argument("name", "New file name").required()}, renameKey),
        command("key delete", "Delete an imported key's copy and record", {key}, deleteKey),
        command("key test",
                "Test a passphrase on an imported key. Exit status: 0 it opens the key (or the key "
                "needs none), 1 wrong passphrase, 2 key file missing, 3 the key tool failed, 4 the "
                "test could not run (no such key, unreadable input)",
                {key, flag("--passphrase-stdin",
                           "Read the passphrase from standard input (default: test without one)")},
                [](const Arguments& given) {
                    // The test's own failures, such as an unknown key or unreadable input, leave
                    // with status 4, so they cannot be mistaken for results 1 to 3.
                    try {
                        testKey(given.text("key_id"), given.given("--passphrase-stdin"));
                    } catch (const std::runtime_error& error) {
                        // An empty message marks the error thrown by testKey after it printed a
                        // result; it is passed on unchanged, keeping that result as the status.
                        if (*error.what() == '\0') throw;  // a result, already printed
                        throw CliError(error.what(), kKeyTestError);
                    }
                }),
    };
}

}  // namespace moletrail::cli
