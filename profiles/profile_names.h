// What may name a profile, and which profile a word names. A word on the
// command line may be a profile's id, its name or its index in the list, so
// a name that could be taken for an id or an index is refused where it is
// given; a word that still names two profiles (a hand-edited file) is
// reported where it is read, never settled by an order of preference.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moletrail {

// Why `name` cannot name the profile `ownId`, among the profiles whose ids
// are `ids` (in list order) and whose names are `names` (by id); none when
// it can. A name is 1 to 64 characters of UTF-8 text without control,
// zero-width or bidirectional formatting characters, without a space at
// either end or a leading '-', not a number (an index), not shaped like an
// id (a UUID) nor any profile's id, and no other profile's name.
std::optional<std::string> profileNameProblem(std::string_view name,
                                              const std::vector<std::string>& ids,
                                              const std::map<std::string, std::string>& names,
                                              std::string_view ownId = {});

enum class ProfileWord { kId, kName, kIndex };
struct ProfileMatch {
    std::size_t index = 0;
    ProfileWord how = ProfileWord::kId;
};
// Each profile that `word` names as its id, its name or its index, once,
// in list order; empty when it names none.
std::vector<ProfileMatch> profilesNamedBy(std::string_view word,
                                          const std::vector<std::string>& ids,
                                          const std::map<std::string, std::string>& names);

}  // namespace moletrail
