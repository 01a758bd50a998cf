/*
 * Builds three things from one list of Command rows, each holding Option rows: the CLI11 parser,
 * the completion table and the manual's synopsis lines. Option's chained setters fill a row before
 * addCommands copies it onto CLI11. A group's row must come before its subcommands' rows, because
 * each row's parent is looked up by the path before its last space. A command with a run function
 * gets a callback that wraps its parsed CLI::App in an Arguments, which reads values by option
 * name. completionTable and manualPage only read the table, and they name values the same way the
 * help does.
 */
#include "cli/command_table.h"

#include <charconv>
#include <map>
#include <sstream>
#include <stdexcept>

namespace moletrail::cli {

Option::Option(std::string name, std::string help, Takes takes, std::string offers)
    : name_(std::move(name)), help_(std::move(help)), takes_(takes), offers_(std::move(offers)) {}

// Each setter returns the same object, so calls chain on the temporary from flag() or option():
// option("--port", ...).required().fallback("22").
Option& Option::required() {
    required_ = true;
    return *this;
}

Option& Option::checked(Check check, std::string valueName) {
    check_ = std::move(check);
    valueName_ = std::move(valueName);
    return *this;
}

Option& Option::fallback(std::string value) {
    fallback_ = std::move(value);
    return *this;
}

Option& Option::excluding(std::string other) {
    excluded_.push_back(std::move(other));
    return *this;
}

Option flag(std::string name, std::string help) {
    return {std::move(name), std::move(help), Option::Takes::kNothing, ""};
}

Option option(std::string name, std::string help, std::string offers) {
    return {std::move(name), std::move(help), Option::Takes::kOne, std::move(offers)};
}

Option repeatable(std::string name, std::string help, std::string offers) {
    return {std::move(name), std::move(help), Option::Takes::kEach, std::move(offers)};
}

Option values(std::string name, std::string help, std::string offers) {
    return {std::move(name), std::move(help), Option::Takes::kMany, std::move(offers)};
}

// The same as option(). Only a name without a leading dash makes it an argument, both for CLI11,
// which takes such a name as positional, and for isArgument().
Option argument(std::string name, std::string help, std::string offers) {
    return {std::move(name), std::move(help), Option::Takes::kOne, std::move(offers)};
}

Option arguments(std::string name, std::string help, std::string offers) {
    return {std::move(name), std::move(help), Option::Takes::kMany, std::move(offers)};
}

// A row with no run is a group, and addCommands makes it require one of its subcommands.
Command group(std::string path, std::string help) {
    Command row;
    row.path = std::move(path);
    row.help = std::move(help);
    return row;
}

Command command(std::string path, std::string help, std::vector<Option> options,
                std::function<void(const Arguments&)> run) {
    Command row = group(std::move(path), std::move(help));
    row.options = std::move(options);
    row.run = std::move(run);
    return row;
}

Command advanced(Command command) {
    command.advanced = true;
    return command;
}

Check numberIn(int low, int high) {
    return [low, high](const std::string& value) -> std::optional<std::string> {
        int number = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        // A value counts only when all of its text is read as an int inside the range. With
        // numberIn(1, 65535), "8080" passes; "", "80x", " 80" and "70000" each give "'70000' is
        // not a number from 1 to 65535" or the like.
        if (error == std::errc() && end == value.data() + value.size() && number >= low &&
            number <= high) {
            return std::nullopt;
        }
        return "'" + value + "' is not a number from " + std::to_string(low) + " to " +
               std::to_string(high);
    };
}

const CLI::Option& Arguments::found(const std::string& name) const {
    const CLI::Option* option = command_.get_option_no_throw(name);
    // Only a row of the table and its function can disagree on a name.
    if (!option) throw std::logic_error("the command has no option '" + name + "'");
    return *option;
}

// Unlike found(), an unknown name gives false here rather than throwing.
bool Arguments::given(const std::string& name) const {
    const CLI::Option* option = command_.get_option_no_throw(name);
    return option && option->count() > 0;
}

std::string Arguments::text(const std::string& name) const {
    const CLI::Option& option = found(name);
    // When the option was not given, this is the default_str that addOption set from the fallback,
    // or "". When it was given more than once, the last value wins.
    if (option.count() == 0 || option.results().empty()) return option.get_default_str();
    return option.results().back();
}

std::vector<std::string> Arguments::texts(const std::string& name) const {
    return found(name).results();
}

int Arguments::number(const std::string& name) const {
    // std::stoi throws on text that is not a number, so this is meant for options that carry a
    // numberIn check or a numeric fallback.
    return std::stoi(text(name));
}

namespace {

std::vector<std::string> wordsOf(const std::string& text, char separator) {
    // Empty pieces are dropped: "a||b" gives {"a", "b"} and "" gives none.
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, separator);) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

bool isChoice(const std::string& offers) {
    return !offers.empty() && !offers.starts_with("<");
}

// How the help and the manual name an option's value or an argument.
std::string valueNameOf(const Option& option) {
    // The explicit value name wins. Otherwise "<profile>" gives "PROFILE", and a name gives itself
    // without leading dashes, upper-cased with '-' as '_': "--dns-port" gives "DNS_PORT".
    if (!option.valueName().empty()) return option.valueName();
    if (option.offers().starts_with("<")) {
        std::string name = option.offers().substr(1, option.offers().size() - 2);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    std::string name = option.name().substr(option.name().find_first_not_of('-'));
    for (char& c : name) {
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

void addOption(CLI::App& app, const Option& row) {
    CLI::Option* added = row.takes() == Option::Takes::kNothing
                             ? app.add_flag(row.name(), row.help())
                             : app.add_option(row.name(), row.help());
    // A flag takes no value, so the type name, the required mark, the fallback and the checks all
    // apply only to options and arguments.
    if (row.takes() == Option::Takes::kNothing) return;
    // A choice reads as its values: "--auth password|key".
    const bool choice = isChoice(row.offers()) && !row.check();
    added->type_name(choice ? row.offers() : valueNameOf(row));
    // Each time the option is given it takes one value, and take_all keeps every occurrence, so
    // texts() sees them all.
    if (row.takes() == Option::Takes::kEach) added->expected(1)->take_all();
    if (row.takes() == Option::Takes::kMany) {
        // One value up to CLI11's largest count; allow_extra_args lets it go on taking the words
        // that follow it.
        added->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    }
    if (row.isRequired()) added->required();
    // An empty fallback is the same as none.
    if (!row.fallbackValue().empty()) added->default_str(row.fallbackValue());
    // A check of its own takes more than the values offered ("file:PATH").
    if (choice) added->check(CLI::IsMember(wordsOf(row.offers(), '|')).description(""));
    if (const Check check = row.check()) {
        // CLI11 takes an empty string as a pass, so a Check's nullopt becomes "" and its refusal
        // text becomes the error.
        added->check(
            CLI::Validator([check](std::string& value) { return check(value).value_or(""); }, ""));
    }
}

// The first sentence of a help text, for the completion's short words.
std::string brief(const std::string& help) {
    std::size_t end = help.size();
    // Cuts at the earliest of the three stops. find gives npos when a stop is absent, so min keeps
    // the whole text: "Show the connection (exit status 3)" becomes "Show the connection".
    for (const char* stop : {"; ", " (", ". "}) end = std::min(end, help.find(stop));
    return help.substr(0, end);
}

std::string longName(const std::string& names) {
    // "-v,--verbose" gives "--verbose", while a name with no long form gives its first word: "-v"
    // gives "-v".
    const auto words = wordsOf(names, ',');
    for (const auto& word : words) {
        if (word.starts_with("--")) return word;
    }
    return words.empty() ? names : words.front();
}

}  // namespace

void addCommands(CLI::App& app, const std::vector<Command>& table) {
    // Maps each path already added to its CLI11 app; "" is the root app.
    std::map<std::string, CLI::App*> made{{"", &app}};
    for (const Command& row : table) {
        // "profile add" gives parent "profile" and name "add", while "status" gives parent "" and
        // name "status". made.at throws std::out_of_range when the parent's row has not come
        // earlier.
        const std::size_t space = row.path.rfind(' ');
        CLI::App* parent = made.at(space == std::string::npos ? "" : row.path.substr(0, space));
        CLI::App* command =
            row.path.empty()
                ? &app
                : parent->add_subcommand(
                      space == std::string::npos ? row.path : row.path.substr(space + 1), row.help);
        made[row.path] = command;
        if (row.advanced) command->group("Advanced");
        for (const Option& option : row.options) addOption(*command, option);
        // Exclusions run in a second pass because the excluded option may come later in the same
        // row. get_option throws when that name was never added.
        for (const Option& option : row.options) {
            for (const auto& other : option.excluded()) {
                command->get_option(option.name())->excludes(command->get_option(other));
            }
        }
        if (!row.run) command->require_subcommand(1);
        if (row.run) {
            // The callback keeps the command pointer and its own copy of run. It builds the
            // Arguments only when CLI11 calls it after parsing, so the results are filled in by
            // then.
            command->callback([command, run = row.run] { run(Arguments(*command)); });
        }
    }
}

std::string completionTable(const std::vector<Command>& table) {
    std::ostringstream out;
    out << "# Written from the front end's table of commands when it is built.\n";
    for (const Command& row : table) {
        // Each command's line is "[path] brief"; the root row prints "[]" alone and adds the
        // built-in --version and --help lines after its options.
        out << '[' << row.path << ']';
        if (!row.path.empty()) out << ' ' << brief(row.help);
        out << '\n';
        for (const Option& option : row.options) {
            if (option.isArgument()) {
                // An argument is written as its kind, "<text>" when it offers nothing, followed by
                // its brief.
                const std::string kind = option.offers().empty() ? "<text>" : option.offers();
                out << kind << ' ' << brief(option.help()) << '\n';
                continue;
            }
            out << longName(option.name());
            // An option taking a value is written "--name=offers", which is "--name=" when it
            // offers nothing.
            if (option.takes() != Option::Takes::kNothing) out << '=' << option.offers();
            out << ' ' << brief(option.help()) << '\n';
        }
        if (row.path.empty()) out << "--version Print the version\n--help Print the help\n";
    }
    return out.str();
}

namespace {

// Text for roff: a "-" printed as a hyphen-minus, as typed.
std::string roff(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // Backslashes are escaped too, so "\-" in the text stays literal: "profile-add" becomes
        // "profile\-add".
        if (c == '-' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// An option or argument as the synopsis shows it (without the brackets of
// one that may be left out).
std::string synopsisWord(const Option& option) {
    if (option.isArgument()) {
        // Arguments show in italics, and those taking the rest of the line end in "...". Options
        // show their long name in bold, with a choice written out plainly ("\fB\-\-auth\fR
        // password|key") or the value name in italics.
        return "\\fI" + roff(valueNameOf(option)) + "\\fR" +
               (option.takes() == Option::Takes::kMany ? "..." : "");
    }
    std::string word = "\\fB" + roff(longName(option.name())) + "\\fR";
    if (option.takes() == Option::Takes::kNothing) return word;
    if (isChoice(option.offers())) return word + " " + roff(option.offers());
    return word + " \\fI" + roff(valueNameOf(option)) + "\\fR" +
           (option.takes() == Option::Takes::kMany ? "..." : "");
}

// More options than this are written as [OPTIONS]; the page's text names them.
constexpr std::size_t kOptionsInSynopsis = 6;

std::string synopsis(const Command& row) {
    std::string line = ".B " + roff(row.path) + " \\fR";
    std::vector<std::string> words;
    std::vector<std::string> optional;
    // Arguments and required options keep their table order, and only optional arguments get
    // brackets. Optional options are gathered apart and go after them.
    for (const Option& option : row.options) {
        if (option.isArgument() || option.isRequired()) {
            const std::string word = synopsisWord(option);
            words.push_back(option.isRequired() ? word : "[" + word + "]");
        } else {
            optional.push_back("[" + synopsisWord(option) + "]");
        }
    }
    // With seven optional options or more, all of them give way to the one "[OPTIONS]".
    if (optional.size() > kOptionsInSynopsis) optional = {"[\\fIOPTIONS\\fR]"};
    words.insert(words.end(), optional.begin(), optional.end());
    for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
    return line;
}

}  // namespace

std::string manualPage(const std::string& manualTemplate, const std::vector<Command>& table) {
    std::map<std::string, const Command*> commands;
    for (const Command& row : table) {
        // Only runnable commands need a synopsis, so groups and the root row are left out.
        if (row.run && !row.path.empty()) commands[row.path] = &row;
    }
    std::ostringstream out;
    std::istringstream in(manualTemplate);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view kMark = "@SYNOPSIS ";
        // Only a line that both starts with the mark and ends in "@" is replaced: "@SYNOPSIS
        // profile add@" gives the path "profile add". Other lines pass through unchanged.
        if (!line.starts_with(kMark) || !line.ends_with("@")) {
            out << line << '\n';
            continue;
        }
        const std::string path = line.substr(kMark.size(), line.size() - kMark.size() - 1);
        const auto found = commands.find(path);
        if (found == commands.end()) {
            throw std::runtime_error("the manual names no command '" + path + "'");
        }
        out << synopsis(*found->second) << '\n';
        // Erasing the command makes a second marker for the same command throw "names no command",
        // and it leaves only unmatched commands for the check below. That check names the first of
        // them in alphabetical order.
        commands.erase(found);
    }
    if (!commands.empty()) {
        throw std::runtime_error("the manual has no synopsis of '" + commands.begin()->first + "'");
    }
    return out.str();
}

}  // namespace moletrail::cli
