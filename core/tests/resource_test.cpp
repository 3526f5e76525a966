/*
 * Tests the helpers that turn a resource reference into a URL: external URL detection, the
 * two-character object path, {name} template rendering, percent-encoding and scalar
 * stringification, all combined by compose_url under a JSON config. Failures surface as CoreError,
 * which compose() folds into an "error: " string so the table compares a single value.
 */
#include "resource.h"

#include <gtest/gtest.h>

#include "error.h"

namespace varnel::resource {
namespace {

std::string compose(std::string_view ref, const char* cfg) {
  try {
    return compose_url(ref, Json::parse(cfg));
  } catch (const CoreError& e) {
    return "error: " + e.message();
  }
}

TEST(IsExternalUrl, SchemesAfterTrimmingCaseInsensitive) {
  // Only http, https and data schemes count, matched after trimming and regardless of case.
  EXPECT_TRUE(is_external_url("  HTTPS://h/a"));
  EXPECT_TRUE(is_external_url("http://h"));
  EXPECT_TRUE(is_external_url("DATA:image/png;base64,AA"));
  EXPECT_FALSE(is_external_url("ftp://h"));
  EXPECT_FALSE(is_external_url("data"));
  EXPECT_FALSE(is_external_url("   "));
  // Unicode white space is trimmed too: no-break, ideographic, NEL.
  EXPECT_TRUE(is_external_url("\u00a0\u3000http://h\u2003\u0085"));
  EXPECT_FALSE(is_external_url("\u3000\u00a0"));
  EXPECT_FALSE(is_external_url("\u200bhttp://h"));  // zero-width space is not white space
  EXPECT_FALSE(is_external_url("abcdef"));
}

TEST(ContentPath, TwoCharacterDirectory) {
  // The directory is the first two characters, not bytes: é takes two bytes in UTF-8 yet counts as
  // one.
  EXPECT_EQ(content_path("abcdef"), "objects/ab/abcdef");
  EXPECT_EQ(content_path("ab"), "objects/ab/ab");
  // A multi-byte character is never split.
  EXPECT_EQ(content_path("é1x"), "objects/é1/é1x");
  EXPECT_THROW(content_path("a"), CoreError);
  try {
    content_path("");
  } catch (const CoreError& e) {
    EXPECT_EQ(e.message(), "sha1 非法（长度 < 2）: \"\"");
  }
}

TEST(ContentPath, RefusesKeysThatLeaveTheDirectory) {
  // Separators, a double dot and an embedded NUL are refused; the NUL case needs an explicit
  // length of 5 to keep the bytes after it.
  for (std::string_view key :
       {std::string_view("../../etc/passwd"), std::string_view("ab/cd"), std::string_view("ab\\cd"),
        std::string_view("ab..cd"), std::string_view("ab\0cd", 5)}) {
    try {
      content_path(key);
      ADD_FAILURE() << key;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(),
                format("sha1 非法（不可含 \"/\"、\"\\\"、\"..\" 或 NUL 字符）: \"{}\"", {key}));
    }
  }
  EXPECT_EQ(content_path("a.b"), "objects/a./a.b");  // one dot is a plain character
}

TEST(Render, ReplacesKnownNamesOnly) {
  Vars vars{{"a", "1"}, {"b", "{a}"}};
  // Substitution is one pass: b's value {a} is not expanded again, and the unknown {c} stays.
  EXPECT_EQ(render("{a}-{b}-{c}", vars), "1-{a}-{c}");
  EXPECT_EQ(render("x{a", vars), "x{a");
  EXPECT_EQ(render("{{a}}", vars), "{{a}}");  // the name is "{a"
  // Unmatched braces are copied through as they are.
  EXPECT_EQ(render("}{a}{", vars), "}1{");
}

TEST(PercentEncode, UnreservedBytesStay) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  // Each byte outside the unreserved set becomes %XX in upper-case hex, so é gives two escapes.
  EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
}

TEST(ScalarToString, ScalarsOnly) {
  EXPECT_EQ(scalar_to_string(Json("x")), "x");
  EXPECT_EQ(scalar_to_string(Json(true)), "true");
  EXPECT_EQ(scalar_to_string(Json(3)), "3");
  EXPECT_EQ(scalar_to_string(Json(2.5)), "2.5");
  // null, arrays and objects all render as an empty string.
  EXPECT_EQ(scalar_to_string(Json()), "");
  EXPECT_EQ(scalar_to_string(Json::array({1})), "");
  EXPECT_EQ(scalar_to_string(Json::object()), "");
}

TEST(ComposeUrl, Table) {
  struct Case {
    const char* ref;
    const char* cfg;
    const char* url;
  };
  // A config that is not an object returns the reference as is. baseUrl and pathTemplate join with
  // a single slash however many either side has, and non-string values fall back to the plain key.
  // Query keys come out in key order with rendered, encoded values, appended after ? even when the
  // path has one. vars can override key but not sha1. External references pass through untrimmed
  // unless externalPassthrough is exactly false.
  const Case cases[] = {
      {"abcdef", "null", "abcdef"},
      {"abcdef", "[1]", "abcdef"},
      {"abcdef", R"({"baseUrl": "/cdn/", "pathTemplate": "{contentPath}"})",
       "/cdn/objects/ab/abcdef"},
      {"abcdef",
       R"({"baseUrl": "/cdn", "pathTemplate": "/files/{key}?v={ver}", "vars": {"ver": 3}})",
       "/cdn/files/abcdef?v=3"},
      {"abcdef", R"({"query": {"w": 200, "t": "{key} x"}})", "abcdef?t=abcdef%20x&w=200"},
      {"abcdef", R"({"pathTemplate": "{key}/{size}"})", "abcdef/{size}"},
      {"abcdef", R"({"baseUrl": "https://h///", "pathTemplate": ""})", "https://h/"},
      {"abcdef", R"({"baseUrl": 5, "pathTemplate": 7})", "abcdef"},
      {"abcdef", R"({"vars": {"key": "K", "x": null}, "pathTemplate": "{key}{x}{sha1}"})",
       "Kabcdef"},
      {"abcdef", R"({"query": {}})", "abcdef"},
      {"abcdef", R"({"pathTemplate": "p?a=1", "query": {"b": true}})", "p?a=1?b=true"},
      {"https://h/i.png", R"({"externalPassthrough": 0})", "https://h/i.png"},
      {" http://h ", "{}", " http://h "},
      {"\u3000http://h", "{}", "\u3000http://h"},
      {"https://h/i.png", R"({"externalPassthrough": false})",
       "error: 外部 URL 直返被禁用: \"https://h/i.png\""},
      {"", "{}", "error: resource reference 为空"},
      {"a", R"({"pathTemplate": "{key}"})", "error: sha1 非法（长度 < 2）: \"a\""},
  };
  // The last case shows a one-character reference failing the content-path check even though its
  // template only uses {key}.
  for (const auto& c : cases) EXPECT_EQ(compose(c.ref, c.cfg), c.url) << c.ref << " " << c.cfg;
}

}  // namespace
}  // namespace varnel::resource
