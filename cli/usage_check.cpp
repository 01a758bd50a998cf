/*
 * Walks the command line level by level, ahead of the parser, to name the first unknown command or
 * option. A subcommand moves the walk one level down. Options are looked up at the current level
 * and every level above it, and an option that takes a value consumes the next word unless it has
 * "=". Suggestions come from an edit distance of at most two over the names that are valid at that
 * point.
 */
#include "cli/usage_check.h"

#include <algorithm>
#include <vector>

namespace moletrail::cli {

namespace {

std::size_t editDistance(const std::string& a, const std::string& b) {
    // Levenshtein distance kept in one row. diagonal holds the previous row's value at j-1 before
    // that value is overwritten. "conect" to "connect" is 1, one insertion.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean 'X'?" for the nearest candidate within a few edits.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    // Starting at 3 with a strict < keeps only candidates within two edits, and among equally near
    // ones, the first.
    std::size_t bestDistance = 3;
    for (const auto& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &candidate;
        }
    }
    return best ? "; did you mean '" + *best + "'?" : "";
}

std::vector<std::string> subcommandNames(CLI::App& app) {
    std::vector<std::string> names;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::vector<std::string> longOptionNames(CLI::App* app) {
    std::vector<std::string> names;
    // Options of parent levels are included, matching findOption, which accepts them at any level
    // below.
    for (; app; app = app->get_parent()) {
        for (const CLI::Option* option : app->get_options()) {
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        }
    }
    return names;
}

CLI::App* findSubcommand(CLI::App& app, const std::string& word) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == word) return sub;
    }
    return nullptr;
}

// The option `word` names in `app` or above it; null when none does.
const CLI::Option* findOption(CLI::App* app, const std::string& word) {
    for (; app; app = app->get_parent()) {
        if (const CLI::Option* option = app->get_option_no_throw(word)) return option;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> mistypedWord(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Words after -- are values and are never checked.
        if (word == "--") break;
        // Help and version words leave the whole line to the parser.
        if (word == "-h" || word == "--help" || word == "--version") return std::nullopt;
        if (word.starts_with("--")) {
            const std::string name = word.substr(0, word.find('='));
            const CLI::Option* option = findOption(level, name);
            if (!option) {
                return "unknown option '" + name + "'" + suggestion(name, longOptionNames(level));
            }
            // A value not joined by "=" is the next word. It is skipped so that it is not read as
            // a command.
            if (word.find('=') == std::string::npos && option->get_items_expected_max() > 0) ++i;
            continue;
        }
        if (word.starts_with("-")) continue;  // short options: the parser names them
        if (CLI::App* sub = findSubcommand(*level, word)) {
            level = sub;
            continue;
        }
        // A word that is not a subcommand is an error only where a subcommand is required.
        // Elsewhere it is left as a positional value.
        if (level->get_require_subcommand_min() > 0) {
            const std::string where = level == &app ? "" : " for '" + level->get_name() + "'";
            return "unknown command '" + word + "'" + where +
                   suggestion(word, subcommandNames(*level));
        }
    }
    // A top level without a command is left to the parser. A group left without a command is named
    // together with its commands.
    if (level != &app && level->get_require_subcommand_min() > 0) {
        std::string names;
        for (const auto& name : subcommandNames(*level))
            names += (names.empty() ? "" : ", ") + name;
        return "'" + level->get_name() + "' needs a command: " + names;
    }
    return std::nullopt;
}

}  // namespace moletrail::cli
