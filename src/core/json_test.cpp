/*
 * Checks the JSON layer in the order data passes through it: parsing text, reading records,
 * writing them back and wiping strings. Inner and Sample stand in for application records, and
 * their from_json and to_json overloads are what read_text and to_text end up using for these
 * types. Error texts are compared whole in most cases, so changing a field's name, type or order
 * in Sample also changes the expected strings below.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/test_process.hpp"

namespace mvk::core {

enum class Shape { Circle, Square, Triangle };

namespace json {
// Spellings are matched to enumerators by position: "square" at index 1 reads as Shape::Square.
// Reordering one list without the other would swap names silently.
template <>
struct EnumNames<Shape> {
  static constexpr std::array<std::string_view, 3> names{"circle", "square", "triangle"};
};
}  // namespace json

struct Inner {
  std::string label;
  std::uint8_t weight = 1;
};

// The 2 is the number of fields read here and has to follow any change to them. A missing weight
// becomes 1, the same default as the member initializer.
Inner from_json(const json::Value& v, json::Tag<Inner>) {
  json::Record r(v, "Inner", 2);
  Inner i;
  i.label = r.required<std::string>("label");
  i.weight = r.with_default<std::uint8_t>("weight", 1);
  r.finish();
  return i;
}

void to_json(json::Writer& w, const Inner& i) {
  w.begin_object().field("label", i.label).field("weight", i.weight).end_object();
}

struct Sample {
  std::string name;
  Shape shape = Shape::Circle;
  std::uint16_t port = 22;
  std::optional<std::string> notes;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  bool flag = false;
};

// The reads run in the order of the positional array form, so name is element 0 and shape element
// 1. The 7 appears in the length errors ("expected struct Sample with 7 elements"). A null is
// accepted for the optional fields notes and inner, while a null port or flag is refused even
// though both have defaults.
Sample from_json(const json::Value& v, json::Tag<Sample>) {
  json::Record r(v, "Sample", 7);
  Sample s;
  s.name = r.required<std::string>("name");
  s.shape = r.required<Shape>("shape");
  s.port = r.with_default<std::uint16_t>("port", 22);
  s.notes = r.optional<std::string>("notes");
  s.tags = r.with_default<std::vector<std::string>>("tags", {});
  s.inner = r.optional<Inner>("inner");
  s.flag = r.with_default("flag", false);
  r.finish();
  return s;
}

// Keys go out in the order from_json reads them. An empty optional is written as null, not left
// out, which the reader turns back into an empty optional.
void to_json(json::Writer& w, const Sample& s) {
  w.begin_object()
      .field("name", s.name)
      .field("shape", s.shape)
      .field("port", s.port)
      .field("notes", s.notes)
      .field("tags", s.tags)
      .field("inner", s.inner)
      .field("flag", s.flag)
      .end_object();
}

namespace {

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // separate objects
      {R"({"a":{"a":1}})", nullptr},      // nesting is not duplication
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {R"({"":1,"":2})", "duplicate field ``"},
  };
  for (const auto& c : cases) {
    const auto r = json::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of a successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    }
  }
}

TEST(JsonParse, RefusesMalformedText) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1,}", "{\"a\":1} x", "// c\n1", "\"\xff\"", "NaN",
                           "\"\\ud800\""}) {
    const auto r = json::parse(text);
    EXPECT_FALSE(r) << text;
  }
  const auto r = json::parse("{\n  \"a\": tru }");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("at line 2 column"), std::string::npos) << r.error();
}

TEST(JsonRecord, ReadsObjectsAndPositionalArrays) {
  // Covers three lenient paths at once: the unknown key is skipped with its nested content, null
  // notes become empty, and inner without a weight gets 1.
  const auto a = json::read_text<Sample>(
      R"({"name":"n","shape":"square","port":2222,"notes":null,"tags":["x","y"],
          "inner":{"label":"l"},"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->shape, Shape::Square);
  EXPECT_EQ(a->port, 2222);
  EXPECT_FALSE(a->notes);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(a->inner);
  EXPECT_EQ(a->inner->weight, 1);

  // Positional form with trailing defaults left out; enum as a one-member object.
  const auto b = json::read_text<Sample>(R"(["n", {"triangle": null}, 80, "memo"])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->shape, Shape::Triangle);
  EXPECT_EQ(b->port, 80);
  EXPECT_EQ(b->notes, "memo");
  EXPECT_TRUE(b->tags.empty());
  EXPECT_FALSE(b->flag);
}

TEST(JsonRecord, FailureTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Invalid value" means the right JSON type but out of range: 65536 is one above the u16 maximum
  // and -1 is below zero. "Invalid type" covers the rest, including 22.0, which is not taken as an
  // integer. Errors inside inner name the nested field, such as `label`, and one inside tags names
  // `tags`.
  const Case cases[] = {
      {R"({"shape":"circle"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `shape`"},
      {R"({"name":"n","shape":"Circle"})",
       "unknown variant for field `shape`, expected one of `circle`, `square`, `triangle`"},
      {R"({"name":"n","shape":3})", "invalid type for field `shape`, expected variant identifier"},
      {R"({"name":"n","shape":{"circle":1}})", "invalid type for field `shape`, expected variant identifier"},
      {R"({"name":5,"shape":"circle"})", "invalid type for field `name`, expected a string"},
      {R"({"name":"n","shape":"circle","port":65536})", "invalid value for field `port`, expected u16"},
      {R"({"name":"n","shape":"circle","port":-1})", "invalid value for field `port`, expected u16"},
      {R"({"name":"n","shape":"circle","port":22.0})", "invalid type for field `port`, expected u16"},
      {R"({"name":"n","shape":"circle","port":null})", "invalid type for field `port`, expected u16"},
      {R"({"name":"n","shape":"circle","flag":null})", "invalid type for field `flag`, expected a boolean"},
      {R"({"name":"n","shape":"circle","tags":"x"})", "invalid type for field `tags`, expected a sequence"},
      {R"({"name":"n","shape":"circle","tags":["x",1]})", "invalid type for field `tags`, expected a string"},
      {R"({"name":"n","shape":"circle","inner":"x"})", "invalid type for field `inner`, expected struct Inner"},
      {R"({"name":"n","shape":"circle","inner":{}})", "missing field `label`"},
      {R"({"name":"n","shape":"circle","inner":{"label":"l","weight":300}})",
       "invalid value for field `weight`, expected u8"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 7 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {R"(["n","circle",1,null,[],null,false,"extra"])", "invalid length 8, expected struct Sample with 7 elements"},
      {R"("text")", "invalid type, expected struct Sample"},
      {R"(null)", "invalid type, expected struct Sample"},
  };
  for (const auto& c : cases) {
    const auto r = json::read_text<Sample>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, FailuresNeverRepeatTheReceivedValue) {
  const char* secret = "hunter2-Secret";
  // Each template holds one @, which is swapped for the marker text. The positions cover a nested
  // value, an unknown variant, an object key, a string in place of a number, a positional element
  // and the whole document.
  for (std::string text : {R"({"name":{"pw":"@"},"shape":"circle"})", R"({"name":"n","shape":"@"})",
                           R"({"name":"n","shape":{"@":null}})", R"({"name":"n","shape":"circle","port":"@"})",
                           R"(["n","circle",["@"]])", R"("@")"}) {
    // A template without an @ would make find return npos, and replace would then throw
    // std::out_of_range.
    text.replace(text.find('@'), 1, secret);
    const auto r = json::read_text<Sample>(text);
    ASSERT_FALSE(r) << text;
    // Searching for the first part of the marker also catches a message that repeats only a
    // shortened value.
    EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  }
}

TEST(JsonRecord, IntegerWidths) {
  // The limits of each width are tried from both sides: 9223372036854775808 is INT64_MAX + 1, so
  // i64 refuses it. 1e3 is refused by type although it equals 1000, while a double accepts the
  // integer 3.
  EXPECT_EQ(*json::read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*json::read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(json::read_text<std::int64_t>("9223372036854775808").error(), "invalid value, expected i64");
  EXPECT_EQ(json::read_text<std::int32_t>("2147483648").error(), "invalid value, expected i32");
  EXPECT_EQ(json::read_text<std::uint32_t>("1e3").error(), "invalid type, expected u32");
  EXPECT_EQ(*json::read_text<double>("3"), 3.0);
}

TEST(JsonWriter, EscapesAndOrder) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The explicit length 4 is needed because the leading \x00 would otherwise end the string. The
  // slash, DEL, U+0085 and U+2028 pass through unescaped. Each invalid byte gets its own U+FFFD,
  // so \xff\xc0 yields two.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f\xc2\x85 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"\x7f\xc2\x85 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
      {"bad\xff\xc0", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.in), c.out);

  Sample s{"n", Shape::Triangle, 2222, std::nullopt, {"a"}, Inner{"l", 3}, true};
  EXPECT_EQ(json::to_text(s),
            R"({"name":"n","shape":"triangle","port":2222,"notes":null,"tags":["a"],)"
            R"("inner":{"label":"l","weight":3},"flag":true})");
  // A whole double keeps its ".0", which tells it apart from an integer. NaN has no JSON form and
  // becomes null.
  EXPECT_EQ(json::to_text(1.0), "1.0");
  EXPECT_EQ(json::to_text(0.1), "0.1");
  EXPECT_EQ(json::to_text(-1.5e300), "-1.5e+300");
  EXPECT_EQ(json::to_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::to_text(std::int64_t{-3}), "-3");
}

TEST(JsonWriter, RoundTripsThroughOurReaderAndValue) {
  Sample s{"n", Shape::Square, 1, std::string("memo"), {"a", "b"}, std::nullopt, false};
  const auto text = json::to_text(s);
  const auto back = json::read_text<Sample>(text);
  ASSERT_TRUE(back) << back.error();
  // Sample has no operator==, so equality is checked by writing the record again and comparing
  // texts.
  EXPECT_EQ(json::to_text(*back), text);
  const auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), text);  // a parsed value keeps its key order
}

TEST(JsonWriter, PythonReadsEveryDocumentBackUnchanged) {
  std::vector<std::string> docs;
  std::string all_ascii;
  // Starts at 0, so NUL and the other control characters are covered along with DEL.
  for (int c = 0; c < 0x80; ++c) all_ascii.push_back(static_cast<char>(c));
  docs.push_back(json::to_text(all_ascii));
  // Non-ASCII samples run from U+0080, the first two-byte code point, to U+10FFFF, the last one
  // Unicode has.
  docs.push_back(json::to_text(std::string("\xc2\x80\xc2\x9f\xc2\xa0\xe3\x80\x80\xf4\x8f\xbf\xbf")));
  docs.push_back(json::to_text(Sample{"n\"\\", Shape::Circle, 65535, std::string("\x01"), {"", "\n"},
                                      Inner{"l", 255}, true}));
  docs.push_back(json::to_text(std::vector<double>{0.5, 1.0, 1e21, -0.0, 123456.789}));
  for (const auto& d : docs) EXPECT_TRUE(json::parse(d)) << d;
  const auto back = testing::python_json_roundtrip(docs);
  // Must hold before the loop, which indexes back by the positions of docs.
  ASSERT_EQ(back.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(back[i], docs[i]);
  // The checker itself refuses duplicates, so it would catch a writer that repeats a key.
  EXPECT_EQ(testing::python_json_roundtrip({R"({"a":1,"a":1})"})[0], "DUPLICATE a");
}

TEST(JsonWipe, ClearsStringsInPlace) {
  auto v = json::parse(R"({"password":"hunter2","list":["abc"]})");
  ASSERT_TRUE(v);
  // The pointer is taken before the wipe so the old storage itself can be inspected afterwards;
  // this relies on wiping neither freeing nor replacing the buffer.
  const char* p = v->at("password").get_string().data();
  json::wipe_strings(*v);
  EXPECT_EQ(std::string(p, 7), std::string(7, '\0'));
  // begin() + 1 is "list", since a parsed object keeps its key order.
  const auto& list = (v->get_object().begin() + 1)->value().get_array();
  EXPECT_EQ(std::string(list[0].get_string().c_str()), "");
  // Wiping overwrites characters but keeps the length: "abc" reads as empty through c_str() yet
  // still has size 3.
  EXPECT_EQ(list[0].get_string().size(), 3u);
}

}  // namespace
}  // namespace mvk::core
