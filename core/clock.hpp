#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

// The time, as the record, the tickets and the guard's lock take it: the
// system's, or where a test puts it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

// A time as the record writes it: UTC, as 2026-12-15T13:00:00Z.
std::string utc_text(std::chrono::system_clock::time_point at);
// A time as a ticket writes it: seconds since 1970.
std::int64_t seconds_of(std::chrono::system_clock::time_point at);
// The seconds since 1970 of a time the record wrote; nullopt for any other text.
std::optional<std::int64_t> seconds_of_utc_text(std::string_view text);

}  // namespace tovrel
