#include "core/config.hpp"

#include "platform/host.hpp"

namespace tovrel {

const std::string QUARANTINE_DIR = platform::expand_home_relative("~/.tovrelquarantine");

}  // namespace tovrel
