/*
 * Checks how a status and a message built from mixed pieces are stored, copied and reset, and how
 * they turn into console lines. The message tests read the result object directly. The console
 * tests print into a string stream and compare the whole text, so punctuation and newlines count
 * too.
 */
#include "framework/Result.hpp"
#include "host/Console.hpp"

#include <SC_World.h>
#include <gtest/gtest.h>
#include <sstream>

using kesmo::client::Error;
using kesmo::client::MessageResult;
using kesmo::client::OK;
using kesmo::client::Result;
using Status = Result::Status;

TEST(Result, TextPiecesRunTogetherInDefaultFormatting)
{
  Result r(Status::kWarning, "Fewer parameters than exepected. Got ", 12, "expect at least", 13);
  EXPECT_EQ(r.message(), "Fewer parameters than exepected. Got 12expect at least13");
  EXPECT_EQ(Result(Status::kOk, "a", 1, "b").message(), "a1b");
  // Doubles take the stream default of six significant digits: 1.0 loses its point and 1234567.0
  // becomes 1.23457e+06.
  EXPECT_EQ(Result(Status::kOk, 0.3, " ", 1.0, " ", 1234567.0, " ", -0.5).message(), "0.3 1 1.23457e+06 -0.5");
}

TEST(Result, ResetCopyAndAppend)
{
  Result r(Status::kWarning, "w");
  r.addMessage("x", 2);
  EXPECT_EQ(r.message(), "wx2");
  // A copy holds its own text, so appending to it must leave r at "wx2".
  Result copy = r;
  copy.addMessage("!");
  EXPECT_EQ(copy.message(), "wx2!");
  EXPECT_EQ(r.message(), "wx2");
  Result assigned;
  assigned = copy;
  assigned.addMessage("?");
  EXPECT_EQ(assigned.message(), "wx2!?");
  EXPECT_EQ(assigned.status(), Status::kWarning);
  // Starts from a warning with text, so both status and message have to be cleared.
  r.reset();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(Error("bad").status(), Status::kError);
  EXPECT_TRUE(OK().ok());
  MessageResult<void> m = Error("e");
  EXPECT_EQ(m.message(), "e");
  EXPECT_FALSE(m.ok());
}

namespace {
std::string print(const Result& r, const World* world)
{
  std::ostringstream out;
  kesmo::client::impl::printResultTo(out, "KesmoTalmera", world, r);
  return out.str();
}
} // namespace

TEST(PrintResult, LinesByStatusAndVerbosity)
{
  World quiet{};
  quiet.mVerbosity = 0;
  World loud{};
  loud.mVerbosity = 1;
  const Result warning(Status::kWarning, "threshold", " value");
  // Verbosity 0 silences warnings but not errors; a null world prints a warning as verbosity 1
  // does.
  EXPECT_EQ(print(warning, &quiet), "");
  EXPECT_EQ(print(warning, &loud), "WARNING: KesmoTalmera - threshold value\n");
  EXPECT_EQ(print(warning, nullptr), "WARNING: KesmoTalmera - threshold value\n");
  EXPECT_EQ(print(Error("Empty source buffer"), &quiet), "ERROR: KesmoTalmera - Empty source buffer\n");
  EXPECT_EQ(print(Error(""), &quiet), "ERROR: KesmoTalmera - \n");
  // A cancelled result prints a fixed text in place of its own message, ending in two newlines.
  EXPECT_EQ(print(Result(Status::kCancelled, "ignored"), &quiet), "KesmoTalmera: Task cancelled\n\n");
  EXPECT_EQ(print(Result(Status::kOk, "not shown"), nullptr), "");
}

TEST(PrintResult, VersionLineIsFortyHexDigits)
{
  std::ostringstream out;
  kesmo::client::impl::printVersionTo(out);
  const std::string line = out.str();
  // 18 characters of frame plus 40 digits make 58; the digits start at index 17, after the prefix.
  // A wrong length stops the test before substr relies on it.
  ASSERT_EQ(line.size(), std::string("Tarnivo: version \n").size() + 40);
  EXPECT_EQ(line.rfind("Tarnivo: version ", 0), 0u);
  for (char c : line.substr(17, 40)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << line;
}
