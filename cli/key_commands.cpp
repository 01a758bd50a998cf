// moletrail key import|list|rename|delete|test
#include <iostream>

#include "cli/cli_error.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/profile_text.h"
#include "cli/secret_input.h"
#include "cli/stored_lists.h"

namespace moletrail::cli {

namespace {

const char* kTestResults[] = {
    "the passphrase opens the key (or the key needs none)",
    "wrong passphrase",
    "the key file is missing",
    "the key tool failed",
};

void importKey(const std::string& path) {
    auto keys = loadKeys();
    auto key = QMSSHPrivateKey::privateKeyFromFile(path);
    if (!key) throw CliError("cannot import " + path + " (it cannot be read, or the copy failed)");
    std::cout << text(key->key_id()) << "  " << text(key->key_name()) << '\n';
    keys.push_back(std::move(key));
    saveKeys(keys);
}

void listKeys(bool json) {
    const auto keys = loadKeys();
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& key : keys) array.push_back(toJson(*key));
        std::cout << array.dump(2) << '\n';
        return;
    }
    if (keys.empty())
        std::cout << "no imported keys; import one with 'moletrail key import PATH'\n";
    for (const auto& key : keys) {
        std::cout << text(key->key_id()) << "  " << text(key->key_name()) << "  (from "
                  << text(key->imported_from()) << ")\n";
    }
}

}  // namespace

void addKeyCommands(CLI::App& app) {
    auto* key = app.add_subcommand("key", "Manage imported private keys");
    key->require_subcommand(1);

    static std::string importPath;
    auto* import = key->add_subcommand("import", "Import a private key file");
    import->add_option("path", importPath, "Key file")->required()->check(CLI::ExistingFile);
    import->callback([] { importKey(importPath);
});

static bool json = false;
auto* list = key->add_subcommand("list", "List the imported keys");
list->add_flag("--json", json, "Print the key records as JSON");
list->callback([] { listKeys(json); });

static std::string renameId, newName;
auto* rename = key->add_subcommand("rename", "Give an imported key's copy a new file name");
rename->add_option("key_id", renameId, "Key id")->required();
rename->add_option("name", newName, "New file name")->required();
rename->callback([] {
    auto keys = loadKeys();
    QMSSHPrivateKey& record = *keys[findKey(keys, renameId)];
    if (newName.empty() || newName.find('/') != std::string::npos) {
        throw CliError("a key name is a file name without '/'");
    }
    if (!QMSSHPrivateKey::renamePrivateKeyFile(text(record.key_name()), newName)) {
        throw CliError("cannot rename to '" + newName +
                       "': the name is taken or the file is missing");
    }
    record.setKey_name(newName);
    saveKeys(keys);
    std::cout << "renamed to " << newName << '\n';
});

static std::string deleteId;
auto* remove = key->add_subcommand("delete", "Delete an imported key's copy and record");
remove->add_option("key_id", deleteId, "Key id")->required();
remove->callback([] {
    auto keys = loadKeys();
    const std::size_t index = findKey(keys, deleteId);
    keys[index]->deleteImportedKeyFile();
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(index));
    saveKeys(keys);
    std::cout << "deleted " << deleteId << '\n';
});

static std::string testId;
static bool passphraseStdin = false;
auto* test = key->add_subcommand(
    "test", "Test a passphrase on an imported key; exits with the result (0-3)");
test->add_option("key_id", testId, "Key id")->required();
test->add_flag("--passphrase-stdin", passphraseStdin,
               "Read the passphrase from standard input (default: test without one)");
test->callback([] {
    auto keys = loadKeys();
    const QMSSHPrivateKey& record = *keys[findKey(keys, testId)];
    std::optional<std::string> passphrase;
    if (passphraseStdin) passphrase = readSecret("Passphrase: ");
    const int result = record.testWithPassphrase(passphrase);
    std::cout << result << ": " << kTestResults[result] << '\n';
    if (result != 0) throw CliError("", result);
});
}  // namespace moletrail::cli

}  // namespace moletrail::cli
