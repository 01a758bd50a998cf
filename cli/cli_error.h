// A failure of the front end, reported as one line.
#pragma once

#include <stdexcept>
#include <string>

namespace moletrail::cli {

// A failure to report as one line "moletrail: MESSAGE", ending the program
// with `status`.
class CliError : public std::runtime_error {
  public:
    explicit CliError(const std::string& message, int status = 1)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

}  // namespace moletrail::cli
