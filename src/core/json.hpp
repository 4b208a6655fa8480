#pragma once
// JSON reading into records and writing of records, with the failure texts the page and the
// stored documents rely on.
//
// Reading
// -------
// 1. Text is parsed with json::parse (never with boost::json::parse directly): a key given twice
//    in one object fails with "duplicate field `key`". Values received from the page are parsed
//    the same way by the bridge, so readers below only ever see objects without duplicates.
// 2. A record is read by a free function found through argument-dependent lookup:
//
//        // tunnel.hpp (no Boost.JSON include needed: core/json_fwd.hpp declares json::Value)
//        TunnelDraft from_json(const json::Value& v, json::Tag<TunnelDraft>);
//
//        // tunnel.cpp
//        TunnelDraft from_json(const json::Value& v, json::Tag<TunnelDraft>) {
//          json::Record r(v, "TunnelDraft", 9);               // name and number of fields
//          TunnelDraft d;
//          d.name = r.required<std::string>("name");          // missing -> "missing field `name`"
//          d.kind = r.required<TunnelKind>("kind");           // an enum with json::EnumNames
//          d.notes = r.optional<std::string>("notes");        // null or missing -> nullopt
//          d.auto_start = r.with_default("autoStart", false); // missing -> false; null fails
//          d.env = r.required("environment", normalize_tag);  // any reader function
//          r.finish();
//          return d;
//        }
//
//    Fields are requested in declared order; that order is also the positional (array) form,
//    which Record accepts transparently: a short array fails with "invalid length N, expected
//    struct TunnelDraft with 9 elements" at the first missing required member, and trailing
//    members with defaults or empty optionals may be left out. Keys the record does not know are
//    ignored. A value that is neither object nor array fails with "invalid type, expected struct
//    TunnelDraft" (and, inside a record, "invalid type for field `jump`, expected struct ...").
// 3. Built-in readers: bool, std::string, every integer type (whole numbers within the width,
//    else "invalid value for field `port`, expected u16"), double, std::optional<T>,
//    std::vector<T>, Uuid (any of its four text forms), json::Value (anything), enums with
//    json::EnumNames, records with from_json. Unions tagged inside their object: json::read_tag.
// 4. Enums: specialise json::EnumNames with the names in declared order (the enum's values must
//    be 0..N-1 in that order). Read from the exact name or {"name": null}; an unknown name fails
//    with "unknown variant for field `kind`, expected one of `a`, `b`, `c`", a non-string with
//    "... expected variant identifier". json::enum_name(e) gives the name back. The names of the
//    record enumerations of the core are in core/enum_names.hpp (settings: core/settings_json.hpp).
// 5. Failure texts never contain the value that was received (it may be a secret sent in the
//    wrong shape); they name the key and what was expected.
// 6. Readers throw json::ReadError; json::read<T>(value) and json::read_text<T>(text) catch it and
//    return Result<T, std::string> with the text. Custom readers fail with json::fail_type /
//    fail_value / fail_text, or throw ReadError themselves.
// 7. Order of checks: members are read in declared order and the first failure wins, so a
//    missing required member is reported before a wrong type in a later member.
//
// Writing
// -------
// json::Writer appends compact JSON to a std::string in the order the calls are made:
//
//        json::Writer w(out);
//        w.begin_object().field("type", "state").field("state", enum_name(s)).end_object();
//
// field(key, x) writes any type with a built-in writer or an ADL `void to_json(json::Writer&,
// const T&)`; std::nullopt and empty optionals are written as null. Strings are escaped as: '"'
// and '\' with a backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other
// characters below U+0020 as \u00xx (lower-case hex); everything else as it is (ill-formed UTF-8
// becomes U+FFFD). json::to_text(x) writes one value into a new string.
#include <boost/json/value.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"

namespace mvk::core::json {

using Value = boost::json::value;

template <class T>
struct Tag {};

// ---------------------------------------------------------------------------------------------
// Failures

class ReadError : public std::exception {
 public:
  // A complete text that is passed on unchanged ("missing field `x`", a validation text).
  static ReadError fixed(std::string text);
  // "<kind>, expected <expected>", which gains " for field `key`" when raised inside a field.
  static ReadError typed(std::string kind, std::string expected);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

  // Used by Record: names the field of an error that does not name one yet.
  void attach_key(std::string_view key);

 private:
  ReadError() = default;
  std::string text_;
  std::string kind_;
  std::string expected_;
  bool keyed_ = true;
};

[[noreturn]] void fail_type(std::string_view expected);   // "invalid type, expected X"
[[noreturn]] void fail_value(std::string_view expected);  // "invalid value, expected X"
[[noreturn]] void fail_text(std::string text);            // exactly `text`

// ---------------------------------------------------------------------------------------------
// Parsing

// Parses JSON text (UTF-8, no comments, no trailing commas), refusing duplicate keys.
// Errors: "duplicate field `key`", or the syntax error with " at line L column C".
Result<Value, std::string> parse(std::string_view text);
// The same, except that the object which is the value of the top-level member `member` may name
// a key twice; the later value wins.
Result<Value, std::string> parse_with_repeatable(std::string_view text, std::string_view member);
// The same as parse, with every block of the document (and of the parser's value stack) taken
// from `storage`.
Result<Value, std::string> parse(std::string_view text, boost::json::storage_ptr storage);

// Storage that zeroes every block before it is freed: for documents that may carry secrets (the
// page's calls). Shared, thread-safe; values keep it alive as long as they live.
boost::json::storage_ptr wiping_storage();

// ---------------------------------------------------------------------------------------------
// Enumerations

template <class E>
struct EnumNames;  // specialise: static constexpr std::array<std::string_view, N> names{...};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E e) noexcept {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

// Index of `name` among `names`, or -1.
template <std::size_t N>
constexpr int find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The enum name given as a string or as {"name": null}; fails as described above.
std::string_view read_variant_name(const Value& v, const std::string_view* names, std::size_t n);

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const int i = find_name(EnumNames<E>::names, name);
  if (i < 0) return std::nullopt;
  return static_cast<E>(i);
}

// ---------------------------------------------------------------------------------------------
// Value readers

template <class T>
struct Reader;

template <class T>
T read_as(const Value& v) {
  return Reader<T>::read(v);
}

template <class T>
struct Reader {
  static T read(const Value& v) { return from_json(v, Tag<T>{}); }
};

template <>
struct Reader<Value> {
  static Value read(const Value& v) { return v; }
};

template <>
struct Reader<bool> {
  static bool read(const Value& v);
};

template <>
struct Reader<std::string> {
  static std::string read(const Value& v);
};

template <>
struct Reader<double> {
  static double read(const Value& v);
};

namespace detail {
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view name);

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static T read(const Value& v) {
    if constexpr (std::is_signed_v<T>)
      return static_cast<T>(detail::read_signed(v, std::numeric_limits<T>::min(),
                                                std::numeric_limits<T>::max(), detail::int_name<T>()));
    else
      return static_cast<T>(detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>()));
  }
};

template <NamedEnum E>
struct Reader<E> {
  static E read(const Value& v) {
    const auto& names = EnumNames<E>::names;
    const std::string_view name = read_variant_name(v, names.data(), names.size());
    return static_cast<E>(find_name(names, name));
  }
};

// A UUID in any of its four text forms ("invalid value ..., expected a UUID string").
template <>
struct Reader<Uuid> {
  static Uuid read(const Value& v);
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Reader<T>::read(v);
  }
};

namespace detail {
const boost::json::array& expect_array(const Value& v);
}

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(const Value& v) {
    const auto& a = detail::expect_array(v);
    std::vector<T> out;
    out.reserve(a.size());
    for (const auto& e : a) out.push_back(Reader<T>::read(e));
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Record reader

class Record {
 public:
  // Fails with "invalid type, expected struct <name>" unless `v` is an object or an array.
  Record(const Value& v, std::string_view name, std::size_t field_count);

  // A member without default: missing fails the read.
  template <class T>
  T required(std::string_view key) {
    return required(key, &read_as<T>);
  }
  template <class F>
  auto required(std::string_view key, F&& read) -> std::decay_t<decltype(read(std::declval<const Value&>()))> {
    const Value* v = next(key);
    if (!v) missing(key);
    return call(key, read, *v);
  }

  // An optional member whose empty state is none: null or missing gives nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return optional(key, &read_as<T>);
  }
  template <class F>
  auto optional(std::string_view key, F&& read)
      -> std::optional<std::decay_t<decltype(read(std::declval<const Value&>()))>> {
    const Value* v = next(key);
    if (!v || v->is_null()) return std::nullopt;
    return call(key, read, *v);
  }

  // A member with a default value: missing gives `dflt`, null fails the read.
  template <class T>
  T with_default(std::string_view key, T dflt) {
    return with_default(key, std::move(dflt), &read_as<T>);
  }
  template <class T, class F>
  T with_default(std::string_view key, T dflt, F&& read) {
    const Value* v = next(key);
    if (!v) return dflt;
    return call(key, read, *v);
  }

  // The raw value of the next member without reading it (nullptr when missing); advances like
  // the readers above. Useful for members that need their own rules about null.
  const Value* take(std::string_view key) { return next(key); }

  // Array form: refuses elements beyond the record's fields.
  void finish();

  bool positional() const noexcept { return array_ != nullptr; }
  std::string_view name() const noexcept { return name_; }

 private:
  const Value* next(std::string_view key);
  [[noreturn]] void missing(std::string_view key) const;

  template <class F>
  auto call(std::string_view key, F& read, const Value& v) -> std::decay_t<decltype(read(v))> {
    try {
      return read(v);
    } catch (ReadError& e) {
      e.attach_key(key);
      throw;
    }
  }

  const boost::json::object* object_ = nullptr;
  const boost::json::array* array_ = nullptr;
  std::string_view name_;
  std::size_t field_count_;
  std::size_t index_ = 0;
};

// An internally tagged union: the tag member `tag_key` of object `v` read as enum E. Fails with
// "invalid type, expected internally tagged enum <union_name>", "missing field `<tag_key>`" or
// the enum's failures. Further members are read with a Record over the same value.
const Value& tag_value(const Value& v, std::string_view union_name, std::string_view tag_key);

template <NamedEnum E>
E read_tag(const Value& v, std::string_view union_name, std::string_view tag_key) {
  const Value& t = tag_value(v, union_name, tag_key);
  try {
    return read_as<E>(t);
  } catch (ReadError& e) {
    e.attach_key(tag_key);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points that turn failures into texts

template <class T, class F>
Result<T, std::string> read_with(const Value& v, F&& read) {
  try {
    return read(v);
  } catch (const ReadError& e) {
    return fail(e.text());
  }
}

template <class T>
Result<T, std::string> read(const Value& v) {
  return read_with<T>(v, &read_as<T>);
}

template <class T>
Result<T, std::string> read_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(std::move(v).error());
  return read<T>(*v);
}

// Overwrites every string (keys included) held in `v` with zeros; for values that carried
// secrets. The structure stays, the texts become NUL runs of the same length.
void wipe_strings(Value& v) noexcept;

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& number(std::int64_t n);
  Writer& number(std::uint64_t n);
  Writer& number(double d);  // shortest round-trip form, ".0" added to whole numbers; NaN/inf as null
  // Writes `bytes` as a base64 JSON string directly into the output.
  Writer& base64(std::string_view bytes);
  // Writes text that is already JSON.
  Writer& raw(std::string_view json);
  Writer& json(const Value& v);

  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  std::string& out() noexcept { return out_; }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
  }
  std::string& out_;
  bool comma_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

template <class T>
Writer& Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return boolean(v);
  else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>)
    return null();
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return string(std::string_view(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return number(static_cast<std::int64_t>(v));
  else if constexpr (std::is_integral_v<T>)
    return number(static_cast<std::uint64_t>(v));
  else if constexpr (std::is_floating_point_v<T>)
    return number(static_cast<double>(v));
  else if constexpr (NamedEnum<T>)
    return string(enum_name(v));
  else if constexpr (std::is_same_v<T, Value>)
    return json(v);
  else if constexpr (std::is_same_v<T, Uuid>)
    return string(v.to_string());
  else if constexpr (requires { v.has_value(); *v; })
    return v.has_value() ? value(*v) : null();
  else if constexpr (requires { v.begin(); v.end(); }) {
    begin_array();
    for (const auto& e : v) value(e);
    return end_array();
  } else {
    to_json(*this, v);
    return *this;
  }
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace mvk::core::json
