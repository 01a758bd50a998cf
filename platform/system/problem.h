// Why a call to the system did not do what it was asked: a sentence for a
// person, and whether what it looked for is simply not there (no file, no
// program listening), which callers often take as an answer of its own.
#pragma once

#include <string>
#include <utility>

namespace moletrail {

struct Problem {
    std::string detail;
    bool absent = false;

    static Problem notThere(std::string detail) { return {std::move(detail), true}; }
};

}  // namespace moletrail
