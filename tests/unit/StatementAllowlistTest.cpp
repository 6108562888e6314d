/*
 * Tests TStatementAllowlist, which reduces a statement to a shape and admits a statement only when
 * its shape is on the list. In a shape, words are lower-cased, tokens are separated by single
 * spaces, string literals become '?' and numbers become ?. The list comes either from a built-in
 * set or from an operator's file, which ClientStatementsOf reads out of the node's DataDir. A
 * literal longer than the cap given with the list leaves the statement without a shape. A
 * TSqlBudget test follows, counting SQL tasks and written rows per key within a minute.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/core/NodeSettings.h"
#include "node/sql/SqlBudget.h"
#include "node/sql/StatementAllowlist.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

TEST(StatementAllowlistTest, ShapesTakeOutLiteralsAndNormaliseTheRest) {
  const struct {
    std::string sql;
    // nullopt where the statement has no shape at all.
    std::optional<std::string> shape;
  } cases[] = {
      {"select * from T where c='x'", "select * from t where c = '?'"},
      {"SELECT  *\n\tFROM t WHERE C = 'it''s' ;", "select * from t where c = '?'"},
      {"update t set n=n+1.5e-3,m=.5 where c='中文'",
       "update t set n = n + ? , m = ? where c = '?'"},
      {"select [a b], \"q\"\"x\" from t", "select [a b] , \"q\"\"x\" from t"},
      {"select 'a' 'b'", "select '?' '?'"},
      {"select 1 -- c", "select ? - - c"},
      {"select $$x$$", "select $ $ x $ $"},
      // No shape: unclosed quotes, numbers that run into words, NUL, nothing.
      {"select 'x", std::nullopt},
      {"select \"x", std::nullopt},
      {"select 0x41", std::nullopt},
      {"select 1e", std::nullopt},
      {"select 1.2.3", std::nullopt},
      {std::string("select 1\0", 9), std::nullopt},
      {" ; ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // 1024 is the literal cap here, high enough that no case in the table reaches it.
    EXPECT_EQ(TStatementAllowlist::ShapeOf(c.sql, 1024), c.shape);
  }
  // The literal cap, for strings (their text between the quotes) and numbers alike.
  EXPECT_TRUE(TStatementAllowlist::ShapeOf("select '" + std::string(4, 'x') + "'", 4));
  // Five characters between the quotes exceed a cap of 4, while four still fit.
  EXPECT_FALSE(TStatementAllowlist::ShapeOf("select '" + std::string(5, 'x') + "'", 4));
  EXPECT_TRUE(TStatementAllowlist::ShapeOf("select 1234", 4));
  // Digits count the same way: 1234 fits a cap of 4, and 12345 does not.
  EXPECT_FALSE(TStatementAllowlist::ShapeOf("select 12345", 4));
}

TEST(StatementAllowlistTest, TheBuiltInListAdmitsTheClientsStatementsOnly) {
  const TStatementAllowlist list = TStatementAllowlist::Builtin();
  // The built-in list holds eight shapes, so adding or removing one changes this count.
  EXPECT_EQ(list.Shapes().size(), 8u);
  EXPECT_TRUE(list.Admits("select * from Table_installation where computer_code='abc'"));
  EXPECT_TRUE(list.Admits("insert into Table_updatelog(computer_code,errtxt) values('a','b')"));
  // Dropping the where clause gives a different shape, so the statement is refused.
  EXPECT_FALSE(list.Admits("select * from Table_installation"));
  // A number where a string literal stood changes '?' to ?, so the shape no longer matches.
  EXPECT_FALSE(list.Admits("select * from Table_installation where computer_code=1"));
  // A 1025-character value is refused although its shape matches, so the built-in list caps
  // literal length.
  EXPECT_FALSE(list.Admits("insert into Table_updatelog(computer_code,errtxt) values('a','" +
                           std::string(1025, 'b') + "')"));
  // The printed shapes read back as the same list.
  std::vector<std::string> shapes(list.Shapes().begin(), list.Shapes().end());
  std::string error;
  // Each printed shape is its own shape, so reading the shapes back as examples must rebuild the
  // identical list.
  const auto again = TStatementAllowlist::FromExamples(shapes, error, 1024);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->Shapes(), list.Shapes());
}

TEST(StatementAllowlistTest, AnOperatorsFileReplacesTheList) {
  const auto dir = std::filesystem::temp_directory_path() / "allowlist-test";
  std::filesystem::create_directories(dir);
  // Lines starting with #, even when indented, and blank lines are skipped, so this file yields
  // two shapes.
  std::ofstream(dir / "statements.sql") << "# ours\n\nselect count(*) from Table_loginlog\n"
                                           "  # indented comment\nselect 'x'\n";
  // The second line has an unclosed quote, and the error must name that line.
  std::ofstream(dir / "broken.sql") << "select 1\nselect 'unclosed\n";
  TNodeSettings settings;
  settings.DataDir = dir.string();
  settings.ClientStatementsFile = "statements.sql";
  // A cap of 3 lets 'abc' through and stops 'abcd' below.
  settings.ClientLiteralMax = 3;
  std::string error;
  const auto list = ClientStatementsOf(settings, error);
  ASSERT_TRUE(list) << error;
  EXPECT_EQ(list->Shapes().size(), 2u);
  // Matching goes by shape, so letter case in keywords and table names does not matter.
  EXPECT_TRUE(list->Admits("SELECT COUNT(*) FROM table_loginlog"));
  EXPECT_TRUE(list->Admits("select 'abc'"));
  EXPECT_FALSE(list->Admits("select 'abcd'"));
  // An operator's file replaces the built-in list rather than adding to it, so a built-in
  // statement is refused.
  EXPECT_FALSE(list->Admits("select * from Table_installation where computer_code='a'"));

  settings.ClientStatementsFile = "broken.sql";
  EXPECT_FALSE(ClientStatementsOf(settings, error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  settings.ClientStatementsFile = "missing.sql";
  // A file that does not exist is refused as well.
  EXPECT_FALSE(ClientStatementsOf(settings, error));
  std::filesystem::remove_all(dir);
}

TEST(SqlBudgetTest, EachKeySpendsItsOwnTasksAndRowsAMinute) {
  // Going by the checks below, this allows three tasks and five written rows per key per minute.
  TSqlBudget budget(3, 5);
  const TSqlBudget::TClock::time_point t0{};
  // A default time_point is the clock's epoch; Take returns an empty string when it allows the
  // task.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.Take("a", t0), "");
  // The fourth take at 59 s is still in the same minute and is refused, with a message naming SQL
  // tasks.
  EXPECT_NE(budget.Take("a", t0 + 59s).find("SQL tasks"), std::string::npos);
  EXPECT_EQ(budget.Take("b", t0), "");        // another key
  // At t0 + 60 s the task count has started over for key a.
  EXPECT_EQ(budget.Take("a", t0 + 60s), "");  // a new minute
  // Five rows reach the row limit, so the next take at 61 s is refused with a message naming rows,
  // although only one task has been taken in this minute.
  budget.Wrote("a", 5, t0 + 61s);
  EXPECT_NE(budget.Take("a", t0 + 61s).find("rows"), std::string::npos);
  // A minute later both counts are clear again.
  EXPECT_EQ(budget.Take("a", t0 + 120s), "");
}

}  // namespace
}  // namespace ferrolin
