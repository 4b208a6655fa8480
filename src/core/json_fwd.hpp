#pragma once
// Forward declarations for record headers that declare JSON readers and writers without
// pulling in Boost.JSON (see core/json.hpp for the API).
namespace boost::json {
class value;
}

namespace mvk::core::json {
using Value = boost::json::value;
class Writer;
template <class T>
struct Tag;
}  // namespace mvk::core::json
