// The one form of "a value, or why there is none" for an expected failure: the value, or none
// with a one-line reason for the user's log. A failure is a value here, never an exception.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace marlune {

template <class T>
struct Result {
  std::optional<T> value;
  std::string failure;  // why `value` is none; empty when it is set
};

// A Result with no value, and `reason` for it.
template <class T>
Result<T> failed_with(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

}  // namespace marlune
