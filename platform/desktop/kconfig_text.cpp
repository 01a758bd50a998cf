/*
 * Reads and edits KConfig-style text line by line: the text is split into lines, a group is found
 * by its exact trimmed header, and an entry by the trimmed name before its first '='. kconfigValue
 * only looks up an entry and unescapes its value. kconfigWith applies each change in order to the
 * lines as the earlier changes left them, finding the group again every time, then joins the lines
 * back. Values pass through escapeKConfig when written and unescapeKConfig when read.
 */
#include "platform/desktop/kconfig_text.h"

#include <cstddef>

namespace moletrail {

namespace {

// Trims only spaces and tabs; a line holding nothing else gives "", which is how blank lines are
// recognised below.
std::string trimmed(const std::string& text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// The lines of the text; `endsInNewline` tells whether the last one had one.
std::vector<std::string> linesOf(std::string_view text, bool& endsInNewline) {
    std::vector<std::string> lines;
    // Empty text gives no lines and true. "a\nb" gives {"a","b"} and false; "a\n" gives {"a"} and
    // true, with no empty last line, since the loop stops once start reaches the size.
    endsInNewline = true;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            endsInNewline = false;
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Any line whose first non-blank character is '[' ends the group before it, even if it is not a
// well-formed header.
bool isGroupLine(const std::string& line) {
    return trimmed(line).starts_with('[');
}

// An index no line can have, returned when no entry is found.
constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);

// The line of `name` in the group ([first, end) are the group's lines), or
// kNoLine.
std::size_t entryLine(const std::vector<std::string>& lines, std::size_t first, std::size_t end,
                      const std::string& name) {
    for (std::size_t i = first; i < end; ++i) {
        const auto equals = lines[i].find('=');
        // Only the first '=' splits, so "a=b=c" is entry "a"; lines without '=' are skipped, and
        // the first of duplicate names wins.
        if (equals != std::string::npos && trimmed(lines[i].substr(0, equals)) == name) return i;
    }
    return kNoLine;
}

struct GroupSpan {
    std::size_t first = 0, end = 0;
    bool found = false;
};
GroupSpan findGroup(const std::vector<std::string>& lines, const std::string& group) {
    GroupSpan span;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first exact header counts: a second "[group]" later in the text is never
        // reached, and "[ group ]" does not match. first is the line after the header; end is the
        // next group line or the end of the lines, so an empty group has first == end.
        if (trimmed(lines[i]) != "[" + group + "]") continue;
        span.found = true;
        span.first = i + 1;
        span.end = span.first;
        while (span.end < lines.size() && !isGroupLine(lines[span.end])) ++span.end;
        return span;
    }
    // Not found: found stays false and first and end stay 0.
    return span;
}

// A group left without entries by a removal goes too (with the blank lines
// before its header), as it was before the first entry was added to it.
void removeIfEmpty(std::vector<std::string>& lines, const GroupSpan& group) {
    // Precondition: the group was found, so first is at least 1 and the header is line first-1. A
    // line with anything but blanks, a comment too, keeps the group.
    for (std::size_t i = group.first; i < group.end; ++i) {
        if (!trimmed(lines[i]).empty()) return;
    }
    std::size_t start = group.first - 1;
    while (start > 0 && trimmed(lines[start - 1]).empty()) --start;
    lines.erase(lines.begin() + static_cast<long>(start),
                lines.begin() + static_cast<long>(group.end));
}

}  // namespace

std::string unescapeKConfig(const std::string& raw) {
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash that is the last character is copied as it is.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            text += raw[i];
            continue;
        }
        const char next = raw[++i];
        switch (next) {
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case 's':
                text += ' ';
                break;
            case '\\':
                text += '\\';
                break;
            // An unknown escape keeps both characters: "\\sa\\x" becomes " a\\x".
            default:
                text += '\\';
                text += next;
        }
    }
    return text;
}

std::string escapeKConfig(const std::string& text) {
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only a space at the first or last position becomes \s: " a b " gives "\\sa b\\s". '='
        // and '[' pass unchanged.
        if (c == '\\')
            raw += "\\\\";
        else if (c == '\n')
            raw += "\\n";
        else if (c == '\t')
            raw += "\\t";
        else if (c == '\r')
            raw += "\\r";
        else if (c == ' ' && (i == 0 || i + 1 == text.size()))
            raw += "\\s";
        else
            raw += c;
    }
    return raw;
}

std::optional<std::string> kconfigValue(std::string_view text, const std::string& group,
                                        const std::string& name) {
    bool endsInNewline = true;
    const auto lines = linesOf(text, endsInNewline);
    const GroupSpan span = findGroup(lines, group);
    if (!span.found) return std::nullopt;
    const std::size_t line = entryLine(lines, span.first, span.end, name);
    if (line == kNoLine) return std::nullopt;
    const std::string& entry = lines[line];
    // The value is what follows the first '=', trimmed of spaces and tabs, then unescaped: "k =
    // \\sx" gives " x".
    return unescapeKConfig(trimmed(entry.substr(entry.find('=') + 1)));
}

std::optional<std::string> kconfigWith(std::string_view text,
                                       const std::vector<KConfigChange>& changes) {
    bool endsInNewline = true;
    auto lines = linesOf(text, endsInNewline);
    bool changed = false;
    // Each change finds its group again, because earlier inserts and erases shift the line
    // indices.
    for (const KConfigChange& change : changes) {
        GroupSpan group = findGroup(lines, change.group);
        const std::size_t line =
            group.found ? entryLine(lines, group.first, group.end, change.name) : kNoLine;
        if (!change.value) {
            // Removing an entry, or a group, that is not there changes nothing.
            if (line == kNoLine) continue;
            lines.erase(lines.begin() + static_cast<long>(line));
            changed = true;
            // The group is found again after the erase, since its end moved up by one line.
            removeIfEmpty(lines, findGroup(lines, change.group));
            continue;
        }
        const std::string entry = change.name + "=" + escapeKConfig(*change.value);
        // Setting counts as a change even when the same value is written again.
        changed = true;
        if (line != kNoLine) {
            lines[line] = entry;
        } else if (group.found) {
            std::size_t at = group.end;
            while (at > group.first && trimmed(lines[at - 1]).empty()) --at;
            lines.insert(lines.begin() + static_cast<long>(at), entry);
        } else {
            // One blank line separates the new group from text that does not already end in a
            // blank line; empty text gets none.
            if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + change.group + "]");
            lines.push_back(entry);
            // The new group is the last text, so the result ends with a newline.
            endsInNewline = true;
        }
    }
    // None lets the caller skip writing a file that would not change.
    if (!changed) return std::nullopt;
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        result += lines[i];
        // Newlines go between lines, and after the last only when the input ended with one or a
        // group was appended.
        if (i + 1 < lines.size() || endsInNewline) result += '\n';
    }
    return result;
}

}  // namespace moletrail
