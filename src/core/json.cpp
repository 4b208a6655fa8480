/*
 * Turns JSON text into a value tree, reads scalars, enums and records out of such trees, and
 * writes compact JSON. The parse functions all go through parse_document, whose DocumentHandler
 * builds the tree on a value stack and stops at a repeated key. Readers and Record signal failure
 * by throwing ReadError, which picks up the field's name on its way out through Record. Writer
 * appends to the caller's string; a single comma flag carried from call to call places the
 * separators, so calls must follow document order.
 */
#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/wipe.hpp"

namespace mvk::core::json {

// ---------------------------------------------------------------------------------------------
// Failures

ReadError ReadError::fixed(std::string text) {
  // keyed_ keeps its default of true, so attach_key leaves this text as it is.
  ReadError e;
  e.text_ = std::move(text);
  return e;
}

ReadError ReadError::typed(std::string kind, std::string expected) {
  ReadError e;
  // Built before the moves below, which may leave kind and expected empty.
  e.text_ = kind + ", expected " + expected;
  e.kind_ = std::move(kind);
  e.expected_ = std::move(expected);
  // Open for a key: the first Record::call or read_tag that the error passes through will name the
  // field.
  e.keyed_ = false;
  return e;
}

void ReadError::attach_key(std::string_view key) {
  // The innermost field wins. An error in a nested record passes through one attach_key per level,
  // and only the first may change the text.
  if (keyed_) return;
  keyed_ = true;
  // Rebuilds the text from its parts: "invalid value, expected u16" with key `port` becomes
  // "invalid value for field `port`, expected u16".
  text_ = kind_ + " for field `" + std::string(key) + "`, expected " + expected_;
}

void fail_type(std::string_view expected) { throw ReadError::typed("invalid type", std::string(expected)); }
void fail_value(std::string_view expected) { throw ReadError::typed("invalid value", std::string(expected)); }
void fail_text(std::string text) { throw ReadError::fixed(std::move(text)); }

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Receives the events of basic_parser. The value stack and levels_ move in step: one Level per
// open object or array, holding the keys seen so far in that object.
class DocumentHandler {
 public:
  // st_ is declared before sp_, so it takes its copy of the pointer before sp is moved away.
  DocumentHandler(std::string_view repeatable, boost::json::storage_ptr sp)
      : st_(sp), sp_(std::move(sp)), repeatable_(repeatable) {}

  // The parser requires these four limits; the largest size_t means no bound here. Nesting is
  // bounded separately by parse_options.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;

  bool on_document_begin(ec_t&) {
    // Hands the stack the storage in which the finished value will live, so it has to come before
    // the first push.
    st_.reset(sp_);
    return true;
  }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    // The value of the top-level member named `repeatable_` may name a key twice.
    const bool repeatable = levels_.size() == 1 && levels_.back().object && !repeatable_.empty() &&
                            levels_.back().last_key == repeatable_;
    // The flag is worked out before this push, while back() is still the enclosing level. With
    // member "env", the inner object of {"env":{"A":1,"A":2}} is repeatable, but an object nested
    // inside it sees two levels and is not.
    levels_.push_back(Level{true, repeatable, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) {
    levels_.pop_back();
    st_.push_object(n);  // of keys given twice, the value stack keeps the later one
    return true;
  }
  bool on_array_begin(ec_t&) {
    levels_.push_back(Level{false, false, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    levels_.pop_back();
    st_.push_array(n);
    return true;
  }
  // A long or escaped key can arrive in pieces. They are collected twice: in key_ for the
  // duplicate check and on the stack for the value.
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    key_.append(s.data(), s.size());
    st_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t& ec) {
    key_.append(s.data(), s.size());
    Level& level = levels_.back();
    // insert copies key_, which leaves it intact for the moves below.
    if (!level.keys.insert(key_).second && !level.repeatable) {
      duplicate_ = std::move(key_);
      has_duplicate_ = true;
      ec = boost::json::error::extra_data;  // any error stops the parser; the text is ours
      return false;
    }
    // Remembered so that on_object_begin can tell which member the next object belongs to.
    level.last_key = std::move(key_);
    // A moved-from string has an unspecified content, and the next key is appended to this one.
    key_.clear();
    st_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    st_.push_string(s);
    return true;
  }
  // The pieces of a number can be dropped, since the converted value arrives in on_int64,
  // on_uint64 or on_double.
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, ec_t&) {
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, ec_t&) {
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, ec_t&) {
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  // Valid only once a complete document has been parsed; parse_document rules out every error
  // before calling it.
  Value release() { return st_.release(); }
  bool has_duplicate() const { return has_duplicate_; }
  const std::string& duplicate() const { return duplicate_; }

 private:
  struct Level {
    bool object;
    bool repeatable;
    std::unordered_set<std::string> keys;
    std::string last_key;
  };
  boost::json::value_stack st_;
  boost::json::storage_ptr sp_;
  std::string_view repeatable_;
  std::vector<Level> levels_;
  std::string key_;
  std::string duplicate_;
  bool has_duplicate_ = false;
};

boost::json::parse_options parse_options() {
  boost::json::parse_options o;
  // Deeper nesting is a parse error. For trees parsed here this also bounds the recursion of
  // wipe_strings and Writer::json.
  o.max_depth = 128;
  return o;
}

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Value, std::string> parse_document(std::string_view text, std::string_view member, boost::json::storage_ptr storage) {
  boost::json::basic_parser<DocumentHandler> p(parse_options(), member, std::move(storage));
  boost::system::error_code ec;
  // The false says that no more text follows, so input that ends inside a value is an error
  // instead of a pause.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // Checked before ec, because on_key sets an unrelated library error just to stop the parser, and
  // its message would hide the real reason.
  if (p.handler().has_duplicate()) {
    return fail("duplicate field `" + p.handler().duplicate() + "`");
  }
  if (ec) return fail(ec.message() + position_text(text, n));
  // write_some ends after one complete value without complaint, so a second value, as in `{} {}`,
  // is caught only here.
  if (n < text.size()) return fail("trailing characters" + position_text(text, n));
  return p.handler().release();
}

}  // namespace

Result<Value, std::string> parse(std::string_view text) { return parse_document(text, {}, {}); }

Result<Value, std::string> parse(std::string_view text, boost::json::storage_ptr storage) {
  return parse_document(text, {}, std::move(storage));
}

Result<Value, std::string> parse_with_repeatable(std::string_view text, std::string_view member) {
  return parse_document(text, member, {});
}

namespace {

// The JSON library does not always free a block with the alignment it asked for (strings), so the
// plain operators serve every alignment they guarantee and only larger ones use the aligned pair.
class WipingResource final : public boost::json::memory_resource {
  static bool over_aligned(std::size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
  void* do_allocate(std::size_t n, std::size_t align) override {
    return over_aligned(align) ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // Must come before the block is released; n is the full size of the block, so unused capacity
    // is cleared too.
    wipe_memory(p, n);
    if (over_aligned(align)) {
      ::operator delete(p, n, std::align_val_t(align));
    } else {
      ::operator delete(p, n);
    }
  }
  // Equal only to itself. Boost.JSON then copies instead of taking over blocks when a value moves
  // between this storage and another, so each block is freed by the resource that allocated it.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr wiping_storage() {
  // One resource for the whole process, created on first use; this static pointer keeps a
  // reference to it.
  static const boost::json::storage_ptr sp = boost::json::make_shared_resource<WipingResource>();
  return sp;
}

// ---------------------------------------------------------------------------------------------
// Enumerations and value readers

std::string_view read_variant_name(const Value& v, const std::string_view* names, std::size_t n) {
  // A view into v, used only for the comparison. The view returned comes from names, so it does
  // not depend on the life of v.
  std::string_view name;
  if (v.is_string()) {
    name = std::string_view(v.get_string().data(), v.get_string().size());
  } else if (v.is_object() && v.get_object().size() == 1 && v.get_object().begin()->value().is_null()) {
    const auto k = v.get_object().begin()->key();
    name = std::string_view(k.data(), k.size());
  } else {
    fail_type("variant identifier");
  }
  for (std::size_t i = 0; i < n; ++i)
    if (names[i] == name) return names[i];
  // The list of names depends on their number: two give "`a` or `b`", three give "one of `a`, `b`,
  // `c`". The received name is left out of the text.
  std::string expected;
  if (n == 0) {
    expected = "no variants";
  } else if (n == 1) {
    expected = "`" + std::string(names[0]) + "`";
  } else if (n == 2) {
    expected = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) expected += ", ";
      expected += "`" + std::string(names[i]) + "`";
    }
  }
  throw ReadError::typed("unknown variant", expected);
}

bool Reader<bool>::read(const Value& v) {
  if (!v.is_bool()) fail_type("a boolean");
  return v.get_bool();
}

std::string Reader<std::string>::read(const Value& v) {
  if (!v.is_string()) fail_type("a string");
  return std::string(v.get_string().data(), v.get_string().size());
}

double Reader<double>::read(const Value& v) {
  if (v.is_double()) return v.get_double();
  // The parser stores 1 as an integer, so whole numbers must be accepted for a double. Beyond 2^53
  // they may be rounded: 9007199254740993 reads as 9007199254740992.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  fail_type("f64");
}

Uuid Reader<Uuid>::read(const Value& v) {
  if (!v.is_string()) fail_type("a UUID string");
  const auto& s = v.get_string();
  const auto id = Uuid::parse(std::string_view(s.data(), s.size()));
  // A string of the wrong form is an invalid value, while a non-string above is an invalid type.
  if (!id) fail_value("a UUID string");
  return *id;
}

const Value& tag_value(const Value& v, std::string_view union_name, std::string_view tag_key) {
  if (!v.is_object()) fail_type("internally tagged enum " + std::string(union_name));
  const Value* t = v.get_object().if_contains(boost::json::string_view(tag_key.data(), tag_key.size()));
  // The text already names the key, so it is a fixed one that an enclosing field does not change.
  // The reference returned below points into v.
  if (!t) fail_text("missing field `" + std::string(tag_key) + "`");
  return *t;
}

namespace detail {

// A whole number out of range is an invalid value; anything else, including 1.0, which the parser
// stores as a double, is an invalid type.
std::int64_t read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.is_int64()) {
    const auto i = v.get_int64();
    if (i < min || i > max) fail_value(name);
    return i;
  }
  if (v.is_uint64()) fail_value(name);  // above INT64_MAX
  fail_type(name);
}

std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.is_uint64()) {
    if (v.get_uint64() > max) fail_value(name);
    return v.get_uint64();
  }
  // The usual branch: the parser stores every integer that fits as int64, and only larger ones as
  // uint64.
  if (v.is_int64()) {
    const auto i = v.get_int64();
    // The sign is tested before the cast; -1 would turn into 2^64-1 and pass as a u64.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) fail_value(name);
    return static_cast<std::uint64_t>(i);
  }
  fail_type(name);
}

const boost::json::array& expect_array(const Value& v) {
  if (!v.is_array()) fail_type("a sequence");
  return v.get_array();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Record reader

Record::Record(const Value& v, std::string_view name, std::size_t field_count)
    : name_(name), field_count_(field_count) {
  // Sets exactly one of object_ and array_, which next and missing rely on. The record keeps
  // pointers into v and a view of name, so both must outlive it.
  if (v.is_object())
    object_ = &v.get_object();
  else if (v.is_array())
    array_ = &v.get_array();
  else
    fail_type("struct " + std::string(name));
}

const Value* Record::next(std::string_view key) {
  // Advances on each request, found or not, so in array form the n-th request reads the n-th
  // element whatever its key. A null element gives a pointer to a null value; nullptr means
  // absent.
  const std::size_t i = index_++;
  if (array_) return i < array_->size() ? &(*array_)[i] : nullptr;
  return object_->if_contains(boost::json::string_view(key.data(), key.size()));
}

// An array has no keys to name, so its length is reported instead. Both texts are fixed, so an
// enclosing record's key is not added.
void Record::missing(std::string_view key) const {
  if (array_) {
    fail_text("invalid length " + std::to_string(array_->size()) + ", expected struct " +
              std::string(name_) + " with " + std::to_string(field_count_) + " elements");
  }
  fail_text("missing field `" + std::string(key) + "`");
}

void Record::finish() {
  // Only surplus elements are left to refuse; a short array has already failed in missing if it
  // lacked a required member. field_count_ must therefore equal the number of members requested.
  if (array_ && array_->size() > field_count_) {
    fail_text("invalid length " + std::to_string(array_->size()) + ", expected struct " +
              std::string(name_) + " with " + std::to_string(field_count_) + " elements");
  }
}

// Recurses through arrays and objects and clears in place, without allocating. Since keys are
// zeroed as well, members can no longer be found by their old names afterwards.
void wipe_strings(Value& v) noexcept {
  if (v.is_string()) {
    auto& s = v.get_string();
    if (!s.empty()) wipe_memory(s.data(), s.size());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) wipe_strings(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      // Keys are immutable through the public interface; their storage is ours to clear.
      const auto k = kv.key();
      if (!k.empty()) wipe_memory(const_cast<char*>(k.data()), k.size());
      wipe_strings(kv.value());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Characters that need an escape or a check: '"', '\\', below U+0020, and bytes >= 0x80 (which
// are checked for well-formed UTF-8).
struct SpecialTable {
  // Indexed by byte value and filled at compile time, so append_quoted needs one lookup per byte.
  bool t[256]{};
  constexpr SpecialTable() {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    for (int i = 0x80; i < 256; ++i) t[i] = true;
    t[static_cast<unsigned char>('"')] = true;
    t[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr SpecialTable kSpecial;
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // run is the first byte not yet copied. Plain bytes only move i; the stretch from run to i is
  // appended in one piece when a special byte or the end is reached.
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial.t[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      std::size_t pos = i;
      const char32_t cp = next_code_point(s, pos);
      // U+FFFD can mean ill-formed bytes or a genuine U+FFFD in the text. Only the three bytes EF
      // BF BD are the genuine character and get copied; any other sequence with this result is
      // replaced.
      if (cp == 0xFFFD && !(pos - i == 3 && s.substr(i, 3) == "\xEF\xBF\xBD"))
        out.append("\xEF\xBF\xBD");
      else
        out.append(s.data() + i, pos - i);
      // Continues after the whole sequence, so its remaining bytes are not examined again.
      i = pos;
      run = i;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

Writer& Writer::begin_object() {
  sep();
  out_.push_back('{');
  // comma_ is true only after a complete value. Opening a bracket or writing a key clears it, so
  // the next item gets no comma in front.
  comma_ = false;
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  // Set even for an empty object, since the object itself is a finished value and a sibling after
  // it needs a comma.
  comma_ = true;
  return *this;
}
Writer& Writer::begin_array() {
  sep();
  out_.push_back('[');
  comma_ = false;
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  append_quoted(out_, k);
  out_.push_back(':');
  // The key wrote any comma that was due; its value must follow directly. For {"a":1,"b":2} the 1
  // sets the flag, the key "b" writes the comma, and the 2 gets none.
  comma_ = false;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  sep();
  append_quoted(out_, s);
  comma_ = true;
  return *this;
}
Writer& Writer::boolean(bool b) {
  sep();
  out_.append(b ? "true" : "false");
  comma_ = true;
  return *this;
}
Writer& Writer::null() {
  sep();
  out_.append("null");
  comma_ = true;
  return *this;
}
namespace {
template <class I>
void append_integer(std::string& out, I n) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
}  // namespace

Writer& Writer::number(std::int64_t n) {
  sep();
  append_integer(out_, n);
  comma_ = true;
  return *this;
}
Writer& Writer::number(std::uint64_t n) {
  sep();
  append_integer(out_, n);
  comma_ = true;
  return *this;
}
Writer& Writer::number(double d) {
  // Comes before sep, because null writes the separator itself and a second comma would break the
  // output.
  if (!std::isfinite(d)) return null();
  sep();
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, r.ptr);
  // The shortest form of 3.0 is "3", which would be parsed back as an integer; it is written as
  // "3.0". Forms with a point or an exponent, such as 1e+30, already read as doubles.
  if (std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)).find_first_of(".e") == std::string_view::npos)
    out_.append(".0");
  comma_ = true;
  return *this;
}
Writer& Writer::base64(std::string_view bytes) {
  sep();
  const std::size_t old = out_.size();
  // Two quotes plus 4 characters for each started group of 3 bytes: 4 bytes need (4+2)/3*4 = 8, so
  // 10 in all. The resize may move the buffer, so p is taken after it and bytes must not point
  // into out_.
  out_.resize(old + 2 + (bytes.size() + 2) / 3 * 4);
  char* p = out_.data() + old;
  *p++ = '"';
  p = base64_encode_to(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), p);
  *p = '"';
  comma_ = true;
  return *this;
}
// The text is not checked. It must be exactly one complete value, or the comma written before the
// next item will be wrong.
Writer& Writer::raw(std::string_view json) {
  sep();
  out_.append(json);
  comma_ = true;
  return *this;
}
// Walks the tree recursively through the other methods, so separators, escapes and number forms
// match those of directly written values. Object members come out in the order the object holds
// them.
Writer& Writer::json(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return number(v.get_int64());
    case boost::json::kind::uint64: return number(v.get_uint64());
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array:
      begin_array();
      for (const auto& e : v.get_array()) json(e);
      return end_array();
    case boost::json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) {
        key(std::string_view(kv.key().data(), kv.key().size()));
        json(kv.value());
      }
      return end_object();
  }
  return *this;
}

}  // namespace mvk::core::json
