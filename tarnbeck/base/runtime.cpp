/*
 * Out-of-line throwers that the runtime header calls: each raises an Error with a fixed message.
 */
#include "tarnbeck/base/runtime.hpp"

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base::detail {

void throw_spawn_failed(const std::system_error& e) {
  // The message carries the OS text for the failing system_error's numeric code.
  throw Error(fmt::format("Failed to start task thread: {}", os_error_text(e.code().value())));
}

void throw_task_empty() { throw Error("Task handle is empty (already joined or detached)"); }

void throw_bad_capacity() { throw Error("Broadcast channel capacity must be at least 1"); }

void throw_not_a_value() { throw Error("Received result holds no value"); }

}  // namespace tarnbeck::base::detail
