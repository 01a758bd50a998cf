#include "platform/model/plist_value.h"

#include <climits>
#include <cstdlib>

namespace moletrail {

PlistPtr plistFromValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::kNull:
            return nullptr;
        case Value::Kind::kText: {
            const std::string& text = *value.asText();
            if (text.find('\0') != std::string::npos) return nullptr;
            return PlistPtr(plist_new_string(text.c_str()));
        }
        case Value::Kind::kInteger:
            // Negative integers travel as their two's complement bit pattern,
            // which is how libplist stores them.
            return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
        case Value::Kind::kReal:
            return PlistPtr(plist_new_real(*value.asReal()));
        case Value::Kind::kBoolean:
            return PlistPtr(plist_new_bool(*value.asBoolean() ? 1 : 0));
        case Value::Kind::kData: {
            const Bytes& data = *value.asData();
            return PlistPtr(
                plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Value::Kind::kArray: {
            PlistPtr array(plist_new_array());
            for (const auto& element : *value.asArray()) {
                PlistPtr item = plistFromValue(element);
                if (!item) return nullptr;
                plist_array_append_item(array.get(), item.release());
            }
            return array;
        }
        case Value::Kind::kDictionary: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, element] : *value.asDictionary()) {
                PlistPtr item = plistFromValue(element);
                if (!item || key.find('\0') != std::string::npos) return nullptr;
                plist_dict_set_item(dict.get(), key.c_str(), item.release());
            }
            return dict;
        }
    }
    return nullptr;
}

std::optional<std::string> plistString(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return std::string();
    return std::string(text, length);
}

std::optional<Value> valueFromPlist(plist_t node) {
    if (node == nullptr) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_STRING:
            return Value(*plistString(node));
        case PLIST_UINT: {
            std::uint64_t number = 0;
            plist_get_uint_val(node, &number);
            return Value(static_cast<std::int64_t>(number));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return Value(number);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return Value(flag != 0);
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
            return Value(data ? Bytes(bytes, bytes + length) : Bytes());
        }
        case PLIST_ARRAY: {
            Array array;
            const std::uint32_t size = plist_array_get_size(node);
            array.reserve(size);
            for (std::uint32_t i = 0; i < size; ++i) {
                auto element = valueFromPlist(plist_array_get_item(node, i));
                if (!element) return std::nullopt;
                array.push_back(std::move(*element));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dictionary;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            bool ok = true;
            while (ok) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                auto element = valueFromPlist(item);
                if (element && key) {
                    dictionary.set(key, std::move(*element));
                } else {
                    ok = false;
                }
                std::free(key);
            }
            std::free(iter);
            if (!ok) return std::nullopt;
            return Value(std::move(dictionary));
        }
        default:
            return std::nullopt;
    }
}

namespace {

std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}

// Whether a binary property list holds a string object with a NUL character.
// libplist accepts such a string but then aborts on an assertion when it is
// read as a dictionary key, so such a file is refused before it is parsed.
// Objects that do not fit in the file are left to libplist, which refuses
// them itself.
bool binaryPlistHasNulInStrings(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return false;
    const auto trailer = bytes.last(kTrailer);
    const std::size_t offsetSize = trailer[6];
    const std::uint64_t count = bigEndian(trailer.subspan(8, 8));
    const std::uint64_t tableStart = bigEndian(trailer.subspan(24, 8));
    if (offsetSize == 0 || offsetSize > 8 || tableStart > bytes.size() ||
        count > (bytes.size() - tableStart) / offsetSize) {
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = bigEndian(bytes.subspan(tableStart + i * offsetSize, offsetSize));
        if (at >= bytes.size()) continue;
        const std::uint8_t marker = bytes[at];
        const std::uint8_t type = marker >> 4;
        if (type != 0x5 && type != 0x6) continue;  // ASCII and UTF-16 strings
        std::uint64_t length = marker & 0x0f;
        std::uint64_t start = at + 1;
        if (length == 0x0f) {  // the length follows as an integer object
            if (start >= bytes.size() || (bytes[start] >> 4) != 0x1) continue;
            const std::size_t width = std::size_t{1} << (bytes[start] & 0x0f);
            if (width > 8 || start + 1 + width > bytes.size()) continue;
            length = bigEndian(bytes.subspan(start + 1, width));
            start += 1 + width;
        }
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        if (start > bytes.size() || length > (bytes.size() - start) / unit) continue;
        for (std::uint64_t k = 0; k < length; ++k) {
            const std::uint64_t p = start + k * unit;
            if (bytes[p] == 0 && (unit == 1 || bytes[p + 1] == 0)) return true;
        }
    }
    return false;
}

}  // namespace

PlistPtr parsePlist(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    if (plist_is_binary(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::uint32_t>(bytes.size())) &&
        binaryPlistHasNulInStrings(bytes)) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &root);
    return PlistPtr(root);
}

Bytes binaryPlist(plist_t root) {
    char* data = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    Bytes result(bytes, bytes + (data ? length : 0));
    plist_to_bin_free(data);
    return result;
}

std::string xmlPlist(plist_t root) {
    char* text = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    std::string result(text ? text : "", text ? length : 0);
    plist_to_xml_free(text);
    return result;
}

}  // namespace moletrail
