// A change to the stored profiles that is refused, or a store that cannot be
// read or written: one sentence for the person, and the field it concerns.
#pragma once

#include <stdexcept>
#include <string>

namespace moletrail {

class ProfileError : public std::runtime_error {
  public:
    // `field`: the option's name without dashes ("host", "proxy-port" ...),
    // "" when the refusal concerns no one field.
    explicit ProfileError(const std::string& message, std::string field = "")
        : std::runtime_error(message), field_(std::move(field)) {}
    const std::string& field() const { return field_; }

  private:
    std::string field_;
};

}  // namespace moletrail
