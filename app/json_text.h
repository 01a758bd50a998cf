// JSON text as the programs write it, for the control socket and for the
// front end's --json output alike. nlohmann's own dump() throws on a text
// that is not UTF-8 and writes DEL, C1 controls and bidirectional overrides
// raw; here such bytes become U+FFFD and such characters \u escapes, so what
// reaches a pipe or a terminal is always valid JSON that shows as it is.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace moletrail::app {

// `json` (the text of nlohmann's dump) with every hidden character (see
// isHiddenCharacter) that is not already escaped written as \uXXXX. Raw
// C0 controls in a dump are its own line breaks and stay.
std::string escapeHiddenCharacters(const std::string& json);

// One line when `indent` is -1, else indented by that many spaces.
template <class Json>
std::string jsonText(const Json& json, int indent = -1) {
    return escapeHiddenCharacters(json.dump(indent, ' ', false, Json::error_handler_t::replace));
}

}  // namespace moletrail::app
