#pragma once
// The first broken rule of a draft check: the JSON name of the offending field and a fixed
// message that never repeats the input. Text form: "field: message".
#include <string>

namespace mvk::core {

struct ValidationError {
  std::string field;
  std::string message;

  std::string text() const { return field + ": " + message; }
  bool operator==(const ValidationError&) const = default;
};

}  // namespace mvk::core
