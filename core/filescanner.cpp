/*
 * Brings files into the screening, by path or by place, and holds a file at the caller's request,
 * waiting for the outcome.
 */
#include "core/filescanner.hpp"

#include <future>
#include <memory>

#include "core/logger.hpp"
#include "core/verdict_texts.hpp"

namespace tovrel {

bool suspiciousfile(const std::string& path) { return HostRules::here().suspicious(path); }

void Screening::filescan(const std::string& filepath, const platform::Place& file) {
  if (stand_in(file)) {
    const auto identity = platform::identity_beneath(file);
    if (identity) wait_for_download(filepath, file, *identity, 0);
    return;
  }
  arrive(filepath, file);
}

void Screening::filescan(const std::string& filepath) {
  const auto file = platform::place_of(filepath);
  // A path that gives no place still goes on, with an empty one; its error is not said here.
  filescan(filepath, file ? *file : platform::Place{});
}

std::optional<std::string> Screening::quarantine(const std::string& filepath) {
  const auto from = platform::place_of(filepath);
  if (!from) {
    console_.line(failure_line(
        from.error(), error_description(from.error(), filepath, holding_.quarantine_dir())));
    return std::nullopt;
  }
  // The promise is kept by the callback alone: a lane that stops drops it,
  // and the wait ends.
  auto told = std::make_shared<std::promise<Hold>>();
  auto outcome = told->get_future();
  holding_.hold_into(filepath, *from, [told](const Hold& hold) { told->set_value(hold); });
  Hold hold;
  try {
    hold = outcome.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
  // A failure does not end the call: the hold's path is returned as it is, with or without a
  // message.
  if (!hold.failure.empty()) console_.line(hold.failure);
  return hold.path;
}

}  // namespace tovrel
