#include "profiles/ssh_config_file.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace moletrail {

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // Only ASCII letters change; the bytes of other characters are left as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool isSpace(char c) {
    // '\n' is not needed here, because parse splits the text at '\n' before any line reaches
    // splitWords.
    return c == ' ' || c == '\t' || c == '\r';
}

// The words of a line as ssh splits them: runs of spaces separate, double
// or single quotes group, a backslash takes the next character as it is,
// and a word that starts with '#' ends the line. None for an open quote.
std::optional<std::vector<std::string>> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && isSpace(line[i])) ++i;
        // '#' ends the line only at the start of a word, so "a#b" stays one word.
        if (i == line.size() || line[i] == '#') return words;
        std::string word;
        char quote = 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quote == 0 && isSpace(c)) break;
            // A backslash escapes inside quotes too. A backslash at the very end of the line falls
            // through to the last branch and is kept as it is.
            if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        }
        if (quote != 0) return std::nullopt;
        words.push_back(std::move(word));
    }
}

// ssh's host patterns: '*' any run of characters, '?' one character.
bool wildcardMatches(std::string_view pattern, std::string_view text) {
    // Backtracking on the last '*' seen: `star` is its position in the pattern, and `resume` is
    // where in the text its match currently ends. For pattern "a*c" and text "abbc": 'a' matches,
    // '*' sets star=1 and resume=1, 'c' fails against 'b' twice while the star takes one more
    // character each time, then 'c' matches and the pattern is used up, so the result is true.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // After a mismatch, the star swallows one more character and matching restarts just
            // after the star.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<int> portNumber(std::string_view text) {
    int port = 0;
    // from_chars takes no leading '+' or space, and the whole text must be read, so "22x" fails. A
    // number too large for int is reported as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// `text` with ssh's %-tokens that a profile can hold replaced: %% always,
// %h by `host` and %d by `home` where given. None when another token is
// left (%u, %r, %C ... depend on the connection).
std::optional<std::string> expandTokens(std::string_view text, const std::string* host,
                                        const std::string* home) {
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            expanded += text[i];
            continue;
        }
        // A '%' at the very end reads '\0', which matches no token, so nullopt is returned.
        const char token = i + 1 < text.size() ? text[++i] : '\0';
        if (token == '%') {
            expanded += '%';
        } else if (token == 'h' && host) {
            expanded += *host;
        } else if (token == 'd' && home) {
            expanded += *home;
        } else {
            return std::nullopt;
        }
    }
    return expanded;
}

}  // namespace

SshConfigFile SshConfigFile::parse(std::string_view text, const std::string& home) {
    SshConfigFile file;
    file.home_ = home;
    file.blocks_.push_back(Block{});
    std::set<std::string> seen;
    int number = 0;
    while (!text.empty()) {
        // With no '\n' left, find returns npos, and min turns it into the rest of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // Skips the '\n'. A text that ends in '\n' ends the loop without counting an extra empty
        // line.
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        auto words = splitWords(line);
        if (!words) {
            file.problems_.push_back("line " + std::to_string(number) + ": a quote is not closed");
            continue;
        }
        if (words->empty()) continue;
        // "Keyword=value", "Keyword =value" and "Keyword = value" are one.
        std::string keyword = words->front();
        words->erase(words->begin());
        if (const auto equals = keyword.find('='); equals != std::string::npos) {
            if (equals + 1 < keyword.size())
                words->insert(words->begin(), keyword.substr(equals + 1));
            keyword.resize(equals);
        } else if (!words->empty() && words->front().starts_with('=')) {
            words->front().erase(0, 1);
            if (words->front().empty()) words->erase(words->begin());
        }
        const std::string lower = lowerCase(keyword);
        // The included file is never read; its options simply do not appear.
        if (lower == "include") {
            file.problems_.push_back("line " + std::to_string(number) +
                                     ": Include is not followed; import from the included file "
                                     "with --file");
            continue;
        }
        if (lower == "host" || lower == "match") {
            Block block;
            // The arguments of a Match line are not kept as patterns, since hostFor never tests
            // Match blocks.
            block.match = lower == "match";
            block.line = number;
            if (!block.match) {
                for (const auto& pattern : *words) {
                    // Patterns are stored in lower case because appliesTo lowers the alias before
                    // comparing.
                    block.patterns.push_back(lowerCase(pattern));
                    const bool single = pattern.find_first_of("*?!") == std::string::npos;
                    // Aliases keep their case as written, and duplicates are dropped by exact
                    // text.
                    if (single && seen.insert(pattern).second) file.aliases_.push_back(pattern);
                }
            }
            file.blocks_.push_back(std::move(block));
            continue;
        }
        // Options go to the block opened last. The keyword is lowered for lookup, and the written
        // name is kept for messages.
        file.blocks_.back().options.push_back(Option{lower, keyword, std::move(*words), number});
    }
    return file;
}

bool SshConfigFile::appliesTo(const Block& block, const std::string& alias) const {
    if (block.line == 0) return true;  // before any Host
    const std::string host = lowerCase(alias);
    bool matched = false;
    for (const auto& pattern : block.patterns) {
        // A matching negated pattern rejects the block whatever the other patterns say, and a
        // block with only negated patterns never applies.
        if (pattern.starts_with('!')) {
            if (wildcardMatches(std::string_view(pattern).substr(1), host)) return false;
        } else if (wildcardMatches(pattern, host)) {
            matched = true;
        }
    }
    return matched;
}

SshConfigHost SshConfigFile::hostFor(const std::string& alias) const {
    SshConfigHost host;
    host.alias = alias;
    // ssh goes on reading this file for the server a profile names: what a
    // block that matches that name sets still applies, and is not lost.
    std::string destination = alias;
    for (const Block& block : blocks_) {
        // The first HostName with one argument, in an applying Host block, decides the
        // destination. A value with an unsupported token falls back to the alias.
        if (block.match || !appliesTo(block, alias)) continue;
        const auto named = std::find_if(block.options.begin(), block.options.end(),
                                        [](const Option& o) { return o.keyword == "hostname"; });
        if (named != block.options.end() && named->arguments.size() == 1) {
            destination = expandTokens(named->arguments[0], &alias, nullptr).value_or(alias);
            break;
        }
    }
    std::set<std::string> decided;
    const auto where = [](const Option& option) {
        return option.name + " (line " + std::to_string(option.line) + ")";
    };
    for (const Block& block : blocks_) {
        // Every Match block is listed, whether or not it would apply to this host.
        if (block.match) {
            host.notCarried.push_back("Match block (line " + std::to_string(block.line) + ")");
            continue;
        }
        if (!appliesTo(block, alias)) continue;
        for (const Option& option : block.options) {
            const std::string& key = option.keyword;
            const auto& args = option.arguments;
            const bool repeatable = key == "localforward" || key == "remoteforward";
            // ssh takes the first value of every other option.
            if (!repeatable && decided.contains(key)) {
                // Only repeated IdentityFile lines are reported; later values of any other keyword
                // are dropped silently.
                if (key == "identityfile") host.notCarried.push_back(where(option));
                continue;
            }
            // The keyword is marked even when its value is not carried, so "Port abc" followed by
            // "Port 22" leaves no port. "Port abc" is reported, and the second line is skipped.
            decided.insert(key);
            bool carried = true;
            if (key == "hostname" && args.size() == 1) {
                host.hostName = expandTokens(args[0], &alias, nullptr);
                carried = host.hostName.has_value();
            } else if (key == "port" && args.size() == 1) {
                host.port = portNumber(args[0]);
                carried = host.port.has_value();
            } else if (key == "user" && args.size() == 1) {
                host.user = args[0];
            } else if (key == "identityfile" && args.size() == 1) {
                std::string path = args[0];
                // Both "~" and "~/..." are expanded; "~user/..." is left as written.
                if (path == "~" || path.starts_with("~/")) path = home_ + path.substr(1);
                // %h in a file name is the server's name, as ssh expands it.
                host.identityFile = expandTokens(path, &destination, &home_);
                carried = host.identityFile.has_value();
            } else if (key == "proxyjump" && args.size() == 1 && !appliesTo(block, destination)) {
                // "none", in any case, sets nothing and is not reported.
                if (lowerCase(args[0]) != "none") host.proxyJump = args[0];
            } else if (repeatable && args.size() == 2 &&
                       (args[0] + args[1]).find('/') == std::string::npos) {
                // Forwards to and from unix sockets have a '/'; a profile
                // forwards ports only.
                auto& forwards = key == "localforward" ? host.localForwards : host.remoteForwards;
                // For example, "LocalForward 8080 localhost:80" is stored as "8080:localhost:80".
                forwards.push_back(args[0] + ":" + args[1]);
            } else if (key == "proxycommand" && !appliesTo(block, destination)) {
                std::string command;
                // The arguments are joined with single spaces, so the quoting they were written
                // with is lost.
                for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
                if (lowerCase(command) != "none") host.proxyCommand = command;
            } else if (key == "dynamicforward" && args.size() == 1) {
                host.dynamicForward = args[0];
            } else {
                carried = appliesTo(block, destination);
            }
            if (!carried) host.notCarried.push_back(where(option));
        }
    }
    return host;
}

}  // namespace moletrail
