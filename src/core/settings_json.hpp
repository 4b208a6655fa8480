#pragma once
// JSON names of the settings enumerations and the writers of the settings records, for the code
// that reads or writes them inside other documents (the workspace file, transfer requests).

#include <array>
#include <string_view>

#include "core/json.hpp"
#include "core/settings.hpp"

namespace mvk::core::json {

template <>
struct EnumNames<Theme> {
  static constexpr std::array<std::string_view, 3> names{"dark", "light", "highContrast"};
};
template <>
struct EnumNames<CursorStyle> {
  static constexpr std::array<std::string_view, 3> names{"block", "bar", "underline"};
};
template <>
struct EnumNames<CollisionPolicy> {
  static constexpr std::array<std::string_view, 3> names{"rename", "overwrite", "skip"};
};
template <>
struct EnumNames<HighlightColor> {
  static constexpr std::array<std::string_view, 5> names{"red", "yellow", "green", "blue",
                                                         "purple"};
};

}  // namespace mvk::core::json

namespace mvk::core {

void to_json(json::Writer& w, const EnvironmentDef& entry);
void to_json(json::Writer& w, const Snippet& entry);
void to_json(json::Writer& w, const HighlightRule& entry);

}  // namespace mvk::core
