// The front end's commands as one table: each row is a command's words, its
// help, what it takes and the function that does it. The command line is
// parsed from the table, and the shells' completion and the manual's
// synopsis lines are written from it when the program is built, so the
// three cannot drift apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace moletrail::cli {

// Why a value is refused; none when it is taken.
using Check = std::function<std::optional<std::string>(const std::string& value)>;

// An option ("--json", "-v,--verbose") or an argument (its name, without
// dashes: "profile") of a command.
class Option {
  public:
    enum class Takes {
        kNothing,  // a flag
        kOne,      // one value
        kEach,     // one value each time it is given, and it may be given again
        kMany,     // the values that follow it
    };

    // `offers`: what the completion offers: "" anything, "<file>",
    // "<profile>" or "<key>"; or "a|b|c", one of those, which the values are
    // held to unless the option has a check of its own.
    Option(std::string name, std::string help, Takes takes, std::string offers);

    Option& required();
    // How the help names the value ("PORT") and the check it passes.
    Option& checked(Check check, std::string valueName);
    // The value taken when it is not given, shown in the help.
    Option& fallback(std::string value);
    // An option that cannot be given with this one.
    Option& excluding(std::string other);

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    Takes takes() const { return takes_; }
    const std::string& offers() const { return offers_; }
    bool isArgument() const { return !name_.starts_with("-"); }
    bool isRequired() const { return required_; }
    const std::string& valueName() const { return valueName_; }
    const Check& check() const { return check_; }
    const std::string& fallbackValue() const { return fallback_; }
    const std::vector<std::string>& excluded() const { return excluded_; }

  private:
    std::string name_;
    std::string help_;
    Takes takes_;
    std::string offers_;
    bool required_ = false;
    std::string valueName_;
    Check check_;
    std::string fallback_;
    std::vector<std::string> excluded_;
};

Option flag(std::string name, std::string help);
Option option(std::string name, std::string help, std::string offers = "");
// An option given again for each value.
Option repeatable(std::string name, std::string help, std::string offers = "");
// An option followed by one value or more.
Option values(std::string name, std::string help, std::string offers = "");
Option argument(std::string name, std::string help, std::string offers = "");
// Arguments to the end of the command line (none or more).
Option arguments(std::string name, std::string help, std::string offers = "");

// What a command was given, read by the option's or argument's name.
class Arguments {
  public:
    explicit Arguments(const CLI::App& command) : command_(command) {}
    // False too when the command has no such option (options shared by two
    // commands are read alike).
    bool given(const std::string& name) const;
    // The value; the fallback (or "") when it was not given.
    std::string text(const std::string& name) const;
    std::vector<std::string> texts(const std::string& name) const;
    // A value the table checks as a number.
    int number(const std::string& name) const;

  private:
    const CLI::Option& found(const std::string& name) const;
    const CLI::App& command_;
};

struct Command {
    std::string path;  // its words after "moletrail": "profile add"; "" for moletrail itself
    std::string help;
    std::vector<Option> options;
    // None for a group, which takes one of its commands.
    std::function<void(const Arguments&)> run;
    bool advanced = false;  // listed apart in the help, under "Advanced"
};

Command group(std::string path, std::string help);
// A command listed apart, under "Advanced".
Command advanced(Command command);
Command command(std::string path, std::string help, std::vector<Option> options,
                std::function<void(const Arguments&)> run);

// The check of a whole number from `low` to `high`.
Check numberIn(int low, int high);

// Puts the table's commands on `app`; the options of the row with path ""
// are `app`'s own.
void addCommands(CLI::App& app, const std::vector<Command>& table);

// The table as the completion's writer reads it (one row a command, an
// option or an argument; see resources/completion/generate).
std::string completionTable(const std::vector<Command>& table);

// `manualTemplate` with each line "@SYNOPSIS WORDS@" replaced by the synopsis
// line of the command WORDS. Throws when a command has no such line, or a
// line names no command.
std::string manualPage(const std::string& manualTemplate, const std::vector<Command>& table);

}  // namespace moletrail::cli
