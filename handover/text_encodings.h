// The text forms that connect the programs: form encoding of a dictionary,
// base64, and hexadecimal MD5 and SHA-1 texts. They are fixed to the byte,
// because the main application produces and reads the same forms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/model/value.h"

namespace moletrail {

// Keeps A-Z a-z 0-9 - . _ ~, writes a space as "+", and every other byte of
// the UTF-8 form as "%XX" (upper-case hex). A text that is not UTF-8 is
// written unescaped.
std::string escapeFormComponent(std::string_view component);
// "+" becomes a space, then "%XX" (either case) becomes the byte. None when
// a "%" lacks two hex digits or the result is not UTF-8.
std::optional<std::string> unescapeFormComponent(std::string_view component);

// The text of a value: a text as itself, a number in decimal (a boolean as 1
// or 0), the null marker as "<null>"; data, arrays and dictionaries, which
// have no text form here, as the empty text.
std::string valueText(const Value& value);
// The text of an optional field: its valueText(), "" when absent.
std::string fieldText(const std::optional<Value>& field);

// key=value pairs joined by "&", in the dictionary's order. Values are
// written as their valueText().
std::string formEncode(const Dictionary& dictionary);
// Every value of the result is a text. Empty parts are skipped, a part
// without "=" is a key with the empty text, a later pair replaces an earlier
// one with the same key, and a pair that cannot be unescaped is dropped.
std::optional<Dictionary> formDecode(std::optional<std::string_view> text);

// RFC 4648 base64 with padding, one line.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Drops any number of trailing "=", then decodes groups of four characters;
// a final group of 3 or 2 characters gives 2 or 1 bytes, of 1 character
// none. None for an absent text or any character outside the alphabet
// (white space and "=" inside the text included).
std::optional<Bytes> base64Decode(std::optional<std::string_view> text);

// The MD5 of the first n bytes of the text's UTF-8 form, where n is the
// text's length in UTF-16 units: the ordinary MD5 for ASCII text, and fewer
// bytes than the whole text otherwise. 32 lower-case hex digits.
std::optional<std::string> md5Text(std::optional<std::string_view> text);

// SHA-1 of a file's content, read in chunks of 4096 bytes, as 40 lower-case
// hex digits. None when the file cannot be opened or read.
std::optional<std::string> sha1FileText(const std::string& path);

}  // namespace moletrail
