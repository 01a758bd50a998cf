// The keyed-archive form of records: the layout of the desktop platform's
// keyed archiver, written as a binary property list, so that archives made
// there read here and the other way round.
//
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$top": { "root": UID },
//     "$objects": [ "$null", <objects referenced by UID index> ... ] }
//
// A record is a dictionary of its present fields (each a UID reference) with
// the model version entry and "$class" -> { "$classname", "$classes" }. A
// list of records is written as an array object ("NS.objects").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/model/record.h"
#include "platform/model/value.h"

namespace moletrail {

// Key of the model version entry of an archived record. Records of version
// above kModelVersion are refused.
inline constexpr std::string_view kModelVersionKey = "MTLModelVersion";
inline constexpr std::int64_t kModelVersion = 0;

// None when a text of a record is not valid UTF-8 (logged): a property list
// cannot hold it, and the written archive would not read back.
std::optional<Bytes> archiveRecord(const Record& record);
std::optional<Bytes> archiveRecordList(std::span<const Record* const> records);

// Reading accepts binary and XML property lists. A record is rebuilt through
// the class of `allowed` whose name its archive names; an unknown class name,
// a refused version or a value that cannot be decoded fails the whole read,
// with one line in the log.
std::unique_ptr<Record> unarchiveRecord(std::span<const std::uint8_t> archive,
                                        std::span<const RecordClass* const> allowed);
std::optional<std::vector<std::unique_ptr<Record>>> unarchiveRecordList(
    std::span<const std::uint8_t> archive, std::span<const RecordClass* const> allowed);

// Typed forms for archives holding records of one class.
template <class T>
std::unique_ptr<T> unarchive(std::span<const std::uint8_t> archive) {
    const RecordClass* allowed[] = {&T::recordClassInfo()};
    return recordCast<T>(unarchiveRecord(archive, allowed));
}

template <class T>
std::optional<std::vector<std::unique_ptr<T>>> unarchiveList(
    std::span<const std::uint8_t> archive) {
    const RecordClass* allowed[] = {&T::recordClassInfo()};
    auto records = unarchiveRecordList(archive, allowed);
    if (!records) return std::nullopt;
    std::vector<std::unique_ptr<T>> typed;
    typed.reserve(records->size());
    for (auto& record : *records) typed.push_back(recordCast<T>(std::move(record)));
    return typed;
}

}  // namespace moletrail
