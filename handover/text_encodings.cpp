#include "handover/text_encodings.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "platform/crypto/crypto.h"
#include "platform/model/utf8.h"
#include "platform/system/files.h"

namespace moletrail {

namespace {

// Key files, the files digested here, are a few kilobytes.
constexpr std::size_t kMaxDigestedFileSize = 64u << 20;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string realText(double number) {
    std::array<char, 32> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string fieldText(const std::optional<Value>& field) {
    return field ? valueText(*field) : "";
}

std::string valueText(const Value& value) {
    if (const auto* text = value.asText()) return *text;
    if (const auto* integer = value.asInteger()) return std::to_string(*integer);
    if (const auto* flag = value.asBoolean()) return *flag ? "1" : "0";
    if (const auto* real = value.asReal()) {
        if (std::trunc(*real) == *real && std::fabs(*real) < 9.2e18) {
            return std::to_string(static_cast<std::int64_t>(*real));
        }
        return realText(*real);
    }
    if (value.isNull()) return "<null>";
    return "";
}

std::string escapeFormComponent(std::string_view component) {
    if (!isValidUtf8(component)) return std::string(component);
    std::string escaped;
    escaped.reserve(component.size() * 3);
    for (char c : component) {
        if (isUnreserved(c)) {
            escaped += c;
        } else if (c == ' ') {
            escaped += '+';
        } else {
            const auto byte = static_cast<std::uint8_t>(c);
            escaped += '%';
            escaped += kUpperHex[byte >> 4];
            escaped += kUpperHex[byte & 0x0f];
        }
    }
    return escaped;
}

std::optional<std::string> unescapeFormComponent(std::string_view component) {
    std::string text;
    text.reserve(component.size());
    for (std::size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        if (c == '+') {
            text += ' ';
        } else if (c == '%') {
            if (i + 2 >= component.size()) return std::nullopt;
            const int high = hexDigitValue(component[i + 1]);
            const int low = hexDigitValue(component[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            text += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            text += c;
        }
    }
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

std::string formEncode(const Dictionary& dictionary) {
    std::string encoded;
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first) encoded += '&';
        first = false;
        encoded += escapeFormComponent(key);
        encoded += '=';
        encoded += escapeFormComponent(valueText(value));
    }
    return encoded;
}

std::optional<Dictionary> formDecode(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    Dictionary dictionary;
    std::string_view rest = *text;
    while (true) {
        const std::size_t end = rest.find('&');
        const std::string_view part = rest.substr(0, end);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            auto key = unescapeFormComponent(part.substr(0, equals));
            auto value = equals == std::string_view::npos
                             ? std::optional<std::string>(std::string())
                             : unescapeFormComponent(part.substr(equals + 1));
            if (key && value) dictionary.set(std::move(*key), Value(std::move(*value)));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return dictionary;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += kBase64Alphabet[(group >> 6) & 63];
        text += kBase64Alphabet[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (left == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        text += kBase64Alphabet[(group >> 18) & 63];
        text += kBase64Alphabet[(group >> 12) & 63];
        text += left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::optional<Bytes> base64Decode(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view body = *text;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    Bytes bytes;
    bytes.reserve(body.size() * 3 / 4);
    std::uint32_t group = 0;
    std::size_t count = 0;
    for (char c : body) {
        const int value = base64Value(c);
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // A final group of 3 characters carries 2 bytes (18 bits), of 2 one byte
    // (12 bits); the bits left over are ignored.
    if (count == 3) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    } else if (count == 2) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    }
    return bytes;
}

std::optional<std::string> md5Text(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::size_t length = utf16Length(*text);
    return hexText(md5(bytesOf(text->substr(0, length))));
}

std::optional<std::string> sha1FileText(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    const auto content = readWholeFile(path, kMaxDigestedFileSize);
    if (!content || content->status != ReadStatus::kRead) return std::nullopt;
    Sha1Stream digest;
    digest.update(content->bytes);
    return hexText(digest.finish());
}

}  // namespace moletrail
