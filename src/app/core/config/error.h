#pragma once
#include <stdexcept>

namespace novatrio::config {

// The one error type of configuration reading and writing; what() is the
// message shown to the user as it stands.
class ConfigError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace novatrio::config
