/*
 * Checks that canonical splits names of any style into lower-case tokens, that the style writers
 * join tokens back, that targets pick a style case-insensitively, and that detect_conflicts
 * rejects names that canonicalize alike or onto a reserved key.
 */
#include "naming/naming.h"

#include <gtest/gtest.h>

#include "error.h"

namespace varnel::naming {
namespace {

// Case changes, digits and separators split tokens. An upper-case run gives its last capital to
// the next word (HTMLParser), digits stay with the lower-case letters around them but split from a
// capital after them (2FA), and non-ASCII letters act as separators.
TEST(Canonical, SplitsEveryStyleIntoLowerCaseTokens) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"userName", {"user", "name"}},
      {"UserName", {"user", "name"}},
      {"user_name", {"user", "name"}},
      {"user-name", {"user", "name"}},
      {"USER NAME", {"user", "name"}},
      {"HTMLParser", {"html", "parser"}},
      {"parseXMLDoc", {"parse", "xml", "doc"}},
      {"userID", {"user", "id"}},
      {"item2Name", {"item2", "name"}},
      {"2FA", {"2", "fa"}},
      {"2fa", {"2fa"}},
      {"café", {"caf"}},
      {"a.b c", {"a", "b", "c"}},
      {"naïveName", {"na", "ve", "name"}},
      {"", {}},
      {"__", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text), c.tokens) << c.text;
}

// Only the first letter of each later token changes: to_snake keeps case (A_B), to_camel leaves
// the first token as given (FooBar), and to_pascal leaves a leading digit; no tokens gives an
// empty name.
TEST(Styles, WriteTokensBack) {
  EXPECT_EQ(to_snake({"A", "B"}), "A_B");
  EXPECT_EQ(to_camel({"Foo", "bar"}), "FooBar");
  EXPECT_EQ(to_camel({"user", "id"}), "userId");
  EXPECT_EQ(to_pascal({"user", "id"}), "UserId");
  EXPECT_EQ(to_pascal({"9lives", "x"}), "9livesX");
  for (auto f : {to_snake, to_camel, to_pascal}) EXPECT_EQ(f({}), "");
}

TEST(Translate, UsesTheTargetStyle) {
  struct Case {
    const char* target;
    const char* result;
  };
  // The same target may be spelled several ways and in any case; SQL-side and py targets give
  // snake case, most others camel case, and go Pascal case.
  const Case cases[] = {
      {"MySQL", "created_at"},  {"PG", "created_at"},  {"postgresql", "created_at"},
      {"sqlite", "created_at"}, {"py", "created_at"},  {"mongodb", "createdAt"},
      {"nodejs", "createdAt"},  {"java", "createdAt"}, {"C#", "createdAt"},
      {"cs", "createdAt"},      {"rust", "createdAt"}, {"golang", "CreatedAt"},
      {"GO", "CreatedAt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(translate_by_str("createdAt", c.target), c.result) << c.target;
  // A name with no tokens translates to the empty string.
  EXPECT_EQ(translate_by_str("__", "mysql"), "");
}

TEST(Translate, UnknownTargetNamesTheLowerCasedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"oracle", "未知命名目标: oracle"},
      {"ORACLE", "未知命名目标: oracle"},
      // The in-process store is a backend but names nothing.
      {"Local", "未知命名目标: local"},
      {"memory", "未知命名目标: memory"},
      {"ÖRACLE", "未知命名目标: öracle"},
      // Capital sigma takes its final form after a cased letter and before
      // none, case-ignorable characters (apostrophe, combining marks)
      // skipped; ideographs are not cased.
      {"ΟΔΟΣ", "未知命名目标: οδος"},
      {"ΣΑ", "未知命名目标: σα"},
      {"X'Σ", "未知命名目标: x'ς"},
      {"中Σ", "未知命名目标: 中σ"},
      {"ΑΣ\u0301Α", "未知命名目标: ασ\u0301α"},
      {"", "未知命名目标: "},
  };
  // Any target that is accepted is a failure; the message lower-cases the whole text, non-ASCII
  // letters included, and capital sigma takes its final form only where the cases show.
  for (const auto& [target, message] : cases) {
    try {
      target_from_str_or_err(target);
      ADD_FAILURE() << target;
    } catch (const CoreError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// Returns the message detect_conflicts throws, or an empty string when it accepts the names.
std::string conflict_of(const std::vector<std::string>& names) {
  try {
    detect_conflicts(names);
    return "";
  } catch (const CoreError& e) {
    return e.message();
  }
}

// A later name is reported against the earlier one sharing its joined canonical tokens. Names that
// canonicalize to nothing are not compared, and _id passes beside id or itself.
TEST(DetectConflicts, DuplicatesBeforeReservedKeys) {
  EXPECT_EQ(conflict_of({"userName", "user_name"}),
            "ERR_NAME_CONFLICT:名称 \"user_name\" 与 \"userName\" 归一后相同（username）");
  EXPECT_EQ(conflict_of({"fnRef"}),
            "ERR_NAME_CONFLICT:名称 \"fnRef\" 归一后命中契约保留键 \"fnref\"");
  // The first failing name ends the check: "Type" is already reserved.
  EXPECT_EQ(conflict_of({"Type", "type"}),
            "ERR_NAME_CONFLICT:名称 \"Type\" 归一后命中契约保留键 \"type\"");
  EXPECT_EQ(conflict_of({"a_b", "AB", "fn"}),
            "ERR_NAME_CONFLICT:名称 \"AB\" 与 \"a_b\" 归一后相同（ab）");
  EXPECT_EQ(conflict_of({"_id", "id"}), "");
  EXPECT_EQ(conflict_of({"--", "__"}), "");
  EXPECT_EQ(conflict_of({"_id", "_id"}), "");
  EXPECT_EQ(conflict_of({"local_field"}),
            "ERR_NAME_CONFLICT:名称 \"local_field\" 归一后命中契约保留键 \"localfield\"");
}

}  // namespace
}  // namespace varnel::naming
