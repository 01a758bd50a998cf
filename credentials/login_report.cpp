/*
 * Writes login events as one-line text reports and reads them back, and keeps secrets only as
 * salted SHA-256 digests so that a refused one can be recognized later. A line is an optional
 * "jump " prefix, an event word, and fields that depend on the event: a digest, a kind word, a
 * keep word with the typed secret in hex, or nothing. parseLoginReport returns nothing for any
 * line not in the exact form of its event. A digest is "salt digest" in hex, and isRefusedSecret
 * checks a secret against newline-separated entries of that form by recomputing each one with its
 * own salt.
 */
#include "credentials/login_report.h"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/crypto/secure_random.h"

namespace moletrail {

namespace {

constexpr std::size_t kSaltSize = 16;

struct EventName {
    LoginReport::Event event;
    std::string_view name;
};
constexpr std::array<EventName, 7> kEvents{{
    {LoginReport::Event::kStored, "stored"},
    {LoginReport::Event::kRefused, "refused"},
    {LoginReport::Event::kAsking, "asking"},
    {LoginReport::Event::kAnswered, "answered"},
    {LoginReport::Event::kCancelled, "cancelled"},
    {LoginReport::Event::kUnanswerable, "unanswerable"},
    {LoginReport::Event::kUnreadable, "unreadable"},
}};

// Indexed by LoginReport::Keep's value both when writing and when reading, so this order sets the
// word each Keep is written as.
constexpr std::array<std::string_view, 3> kKeeps{"forget", "remember", "ask"};
// The words of the kinds in a report line, in SecretKind's order.
constexpr std::array<std::string_view, 3> kKindWords{"password", "passphrase", "code"};

// The words of a line, split at single spaces.
std::vector<std::string_view> words(std::string_view line) {
    // At least one word always comes back, possibly empty, so parts[0] always exists. "a  b" gives
    // a, "" and b.
    std::vector<std::string_view> parts;
    while (true) {
        const auto space = line.find(' ');
        parts.push_back(line.substr(0, space));
        if (space == std::string_view::npos) return parts;
        line.remove_prefix(space + 1);
    }
}

std::optional<SecureString> fromHex(std::string_view hex) {
    // Only even-length, lower-case hex decodes. "4a" gives 4*16+10 = 74.
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    SecureBytes bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = digit(hex[2 * i]);
        const int low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return SecureString(textOf(bytes));
}

// True only for exactly 2*bytes lower-case hex digits: 32 for a salt, 64 for a SHA-256 digest.
bool isHexDigest(std::string_view text, std::size_t bytes) {
    if (text.size() != 2 * bytes) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string saltedDigest(std::span<const std::uint8_t> salt, std::string_view secret) {
    // The hash covers the salt bytes followed by the secret's bytes.
    SecureBytes input(salt.begin(), salt.end());
    input.insert(input.end(), secret.begin(), secret.end());
    return hexText(salt) + " " + hexText(sha256(input));
}

}  // namespace

const char* secretKindName(SecretKind kind) {
    switch (kind) {
        case SecretKind::kPassword:
            return "password";
        case SecretKind::kPassphrase:
            return "passphrase";
        case SecretKind::kCode:
            return "one-time code";
    }
    // Reached only for a value outside the three named kinds.
    return "password";
}

std::string formatLoginReport(const LoginReport& report) {
    std::string line = report.jump ? "jump " : "";
    for (const auto& [event, name] : kEvents) {
        if (event == report.event) line += name;
    }
    switch (report.event) {
        case LoginReport::Event::kStored:
        case LoginReport::Event::kRefused:
            return line + " " + report.digest;
        case LoginReport::Event::kAsking:
        case LoginReport::Event::kUnanswerable:
            return line + " " + std::string(kKindWords[static_cast<std::size_t>(report.secret)]);
        case LoginReport::Event::kAnswered:
            line += " ";
            line += kKeeps[static_cast<std::size_t>(report.keep)];
            // With kNo the line ends at the keep word. Any other keep adds the typed secret in
            // hex, so spaces in it cannot split the line's words.
            if (report.keep != LoginReport::Keep::kNo) {
                line += " " + hexText(bytesOf(report.typed.view()));
            }
            return line;
        case LoginReport::Event::kCancelled:
        case LoginReport::Event::kUnreadable:
            return line;
    }
    return line;
}

std::optional<LoginReport> parseLoginReport(std::string_view line) {
    LoginReport report;
    // Example: "jump asking passphrase" sets jump, then kAsking from the first word, then
    // kPassphrase from the second.
    if (line.starts_with("jump ")) {
        report.jump = true;
        line.remove_prefix(5);
    }
    const auto parts = words(line);
    bool known = false;
    for (const auto& [event, name] : kEvents) {
        if (name == parts[0]) {
            report.event = event;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    switch (report.event) {
        case LoginReport::Event::kStored:
        case LoginReport::Event::kRefused:
            if (parts.size() != 3 || !isHexDigest(parts[1], kSaltSize) ||
                !isHexDigest(parts[2], 32)) {
                return std::nullopt;
            }
            // The digest kept is the rest of the line, "salt digest", exactly as it was checked
            // above.
            report.digest = std::string(line.substr(parts[0].size() + 1));
            return report;
        case LoginReport::Event::kAsking:
        case LoginReport::Event::kUnanswerable:
            if (parts.size() != 2) return std::nullopt;
            for (std::size_t kind = 0; kind < kKindWords.size(); ++kind) {
                if (parts[1] == kKindWords[kind]) {
                    report.secret = static_cast<SecretKind>(kind);
                    return report;
                }
            }
            return std::nullopt;
        case LoginReport::Event::kAnswered: {
            if (parts.size() < 2) return std::nullopt;
            std::size_t keep = 0;
            while (keep < kKeeps.size() && kKeeps[keep] != parts[1]) ++keep;
            if (keep == kKeeps.size()) return std::nullopt;
            report.keep = static_cast<LoginReport::Keep>(keep);
            // A kNo line must end at the keep word; any other keep needs exactly one hex word
            // after it, which must decode.
            if (report.keep == LoginReport::Keep::kNo) {
                return parts.size() == 2 ? std::optional(std::move(report)) : std::nullopt;
            }
            if (parts.size() != 3) return std::nullopt;
            auto typed = fromHex(parts[2]);
            if (!typed) return std::nullopt;
            report.typed = std::move(*typed);
            return report;
        }
        case LoginReport::Event::kCancelled:
        case LoginReport::Event::kUnreadable:
            return parts.size() == 1 ? std::optional(std::move(report)) : std::nullopt;
    }
    return std::nullopt;
}

std::string secretDigest(std::string_view secret) {
    // Each call draws a fresh random salt, so two digests of the same secret differ and can only
    // be matched through isRefusedSecret.
    std::array<std::uint8_t, kSaltSize> salt{};
    secureRandomBytes(salt);
    return saltedDigest(salt, secret);
}

bool isRefusedSecret(std::string_view refused, std::string_view secret) {
    std::size_t start = 0;
    // Malformed entries, blank lines included, are skipped rather than ending the check.
    while (start < refused.size()) {
        auto end = refused.find('\n', start);
        if (end == std::string_view::npos) end = refused.size();
        const std::string_view entry = refused.substr(start, end - start);
        start = end + 1;
        const auto parts = words(entry);
        if (parts.size() != 2 || !isHexDigest(parts[0], kSaltSize)) continue;
        const auto salt = fromHex(parts[0]);
        // The entry's own salt is reused, and the whole rebuilt "salt digest" text must equal the
        // entry.
        if (salt && saltedDigest(bytesOf(salt->view()), secret) == entry) return true;
    }
    return false;
}

}  // namespace moletrail
