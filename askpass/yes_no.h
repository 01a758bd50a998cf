// ssh's confirmation questions ("... (yes/no)?") carry kYesNoMarker and are
// answered kYesAnswer. Shared by the answer flow and askpass-helper's light
// entry, which answers them before loading anything.
#pragma once

#include <string_view>

namespace moletrail {

inline constexpr std::string_view kYesNoMarker = "(yes/no)";
inline constexpr std::string_view kYesAnswer = "YES";

constexpr bool isYesNoPrompt(std::string_view prompt) {
    return prompt.find(kYesNoMarker) != std::string_view::npos;
}

}  // namespace moletrail
