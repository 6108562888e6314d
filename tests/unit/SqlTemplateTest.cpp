/*
 * Checks TemplateOf, which turns SQL text into a parameterised template. Quoted literals in value
 * positions become $1, $2 and so on, in order, and their unescaped text goes into Values. Any
 * statement it cannot read with certainty yields no template, so it runs as plain text. The tests
 * also cover how a template feeds TranslateSql for the Postgres dialect, and the two limits
 * kMaxTemplateParameters and kMaxTemplateSize.
 */
#include <gtest/gtest.h>

#include "node/sql/SqlTemplate.h"
#include "node/sql/SqlTranslator.h"

namespace ferrolin {
namespace {

TEST(SqlTemplateTest, PlainLiteralsInAValuesPlaceBecomeParameters) {
  const struct {
    std::string sql;
    // nullopt means TemplateOf must decline the statement; otherwise this is the exact template
    // text expected.
    std::optional<std::string> text;
    // Unescaped literal texts in placeholder order: 'it''s' is expected as it's, and '' as an
    // empty string.
    std::vector<std::string> values;
  } cases[] = {
      {"select * from Table_installation where computer_code='PC-1'",
       "select * from Table_installation where computer_code=$1",
       {"PC-1"}},
      {"update t set a='在线',b = 'it''s' where c='x'",
       "update t set a=$1,b = $2 where c=$3",
       {"在线", "it's", "x"}},
      {"insert into t(a,b,c) values('',getdate(),1,'\\')",
       "insert into t(a,b,c) values($1,getdate(),1,$2)",
       {"", "\\"}},
      // Literals elsewhere keep their text: the server types them by it.
      {"select 'x' from t where a in ('p')", "select 'x' from t where a in ($1)", {"p"}},
      {"select [a b], \"c'd\" from t where e='f'",
       "select [a b], \"c'd\" from t where e=$1",
       {"f"}},
      {"select 1", "select 1", {}},
      // Forms whose literals mean more than their text, and whatever hides text, run as text.
      {"select * from t where a=E'\\''", std::nullopt, {}},
      {"select * from t where a=N'x'", std::nullopt, {}},
      {"select * from t where a=U&'\\0041'", std::nullopt, {}},
      {"select * from t where a=$$x$$", std::nullopt, {}},
      {"select * from t where a=$1", std::nullopt, {}},
      {"select * from t where a='x' -- '", std::nullopt, {}},
      {"select * from t /* ' */ where a='x'", std::nullopt, {}},
      {"select * from t where a='x", std::nullopt, {}},
      {std::string("select * from t where a='x\0y'", 30), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto found = TemplateOf(c.sql);
    // A fatal check, so the dereference of c.text below only happens when both sides hold a value.
    ASSERT_EQ(found.has_value(), c.text.has_value());
    if (!found) continue;
    EXPECT_EQ(found->Text, *c.text);
    EXPECT_EQ(found->Values, c.values);
  }
}

TEST(SqlTemplateTest, TheTranslationsOwnLiteralsStayInTheTemplate) {
  const auto found = TemplateOf(
      "select * from Table_loginlog where computer_code='C' and (CONVERT(varchar(10), "
      "login_timer, 120)=CONVERT(varchar(10), GETDATE(), 120))");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Values, std::vector<std::string>{"C"});
  // Only computer_code's 'C' was lifted, so TranslateSql still sees the CONVERT calls whole and
  // adds its own quoted format, which must stay a literal rather than become a parameter.
  const std::string translated = TranslateSql(found->Text, TSqlDialect::Postgres);
  EXPECT_NE(translated.find("computer_code=$1"), std::string::npos) << translated;
  EXPECT_NE(translated.find("'YYYY-MM-DD HH24:MI:SS'"), std::string::npos) << translated;
}

TEST(SqlTemplateTest, TooManyLiteralsOrTooLongRunAsText) {
  std::string many = "select * from t where a in (";
  // Builds kMaxTemplateParameters + 1 literals, one past the cap; i == 0 leaves out the leading
  // comma.
  for (std::size_t i = 0; i <= kMaxTemplateParameters; ++i) many += (i ? ",'x'" : "'x'");
  EXPECT_FALSE(TemplateOf(many + ")"));
  // The 25 characters of the statement plus kMaxTemplateSize spaces of padding go beyond the size
  // limit, though the statement has no literal at all.
  EXPECT_FALSE(TemplateOf("select * from t where a=1" + std::string(kMaxTemplateSize, ' ')));
}

}  // namespace
}  // namespace ferrolin
