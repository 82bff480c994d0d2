// One reading of numbers for every numeric option of loadtest and ieconvert:
// digits only, no sign, no blanks, and the range in the message.
#include "common/number_option.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "harness/headless.h"
#include "support/temp_dir.h"

namespace ie {

namespace {

namespace fs = std::filesystem;
using cli::TNumberFault;

struct TNumberCase {
  std::string_view text;
  TNumberFault fault;  // against the range 1 to 100
  int value;           // when accepted
};

// Every program refuses what this table refuses, and takes what it takes.
constexpr TNumberCase kNumbers[] = {
    {"7", TNumberFault::nfNone, 7},
    {"100", TNumberFault::nfNone, 100},
    {"007", TNumberFault::nfNone, 7},
    {"1", TNumberFault::nfNone, 1},
    {"", TNumberFault::nfEmpty, 0},
    {"+5", TNumberFault::nfSign, 0},
    {"-5", TNumberFault::nfSign, 0},
    {"-0", TNumberFault::nfSign, 0},
    {" 7", TNumberFault::nfBlank, 0},
    {"7 ", TNumberFault::nfBlank, 0},
    {"\t7", TNumberFault::nfBlank, 0},
    {"7\n", TNumberFault::nfBlank, 0},
    {"1 0", TNumberFault::nfBlank, 0},
    {"+ 5", TNumberFault::nfBlank, 0},
    {"0x10", TNumberFault::nfNotDigits, 0},
    {"1e2", TNumberFault::nfNotDigits, 0},
    {"7.0", TNumberFault::nfNotDigits, 0},
    {"5x", TNumberFault::nfNotDigits, 0},
    {"٣", TNumberFault::nfNotDigits, 0},
    {"0", TNumberFault::nfOutOfRange, 0},
    {"101", TNumberFault::nfOutOfRange, 0},
    {"4294967297", TNumberFault::nfOutOfRange, 0},
    {"99999999999999999999999", TNumberFault::nfOutOfRange, 0},
};

TEST(NumberOption, WholeNumbersAreDigitsOnlyWithinTheirRange) {
  for (const TNumberCase& c : kNumbers) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    int value = -1;
    EXPECT_EQ(cli::ParseWholeNumber(c.text, 1, 100, value), c.fault);
    EXPECT_EQ(value, c.fault == TNumberFault::nfNone ? c.value : -1) << "set only when accepted";
  }
  std::int64_t big = 0;
  EXPECT_EQ(cli::ParseWholeNumber("9223372036854775807", 0, INT64_MAX, big), TNumberFault::nfNone);
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_EQ(cli::ParseWholeNumber("9223372036854775808", 0, INT64_MAX, big), TNumberFault::nfOutOfRange);
}

TEST(NumberOption, DecimalNumbersTakeOnePointAndNothingElse) {
  struct TCase {
    std::string_view text;
    TNumberFault fault;
    double value;
  };
  constexpr TCase cases[] = {
      {"5", TNumberFault::nfNone, 5},          {"2.5", TNumberFault::nfNone, 2.5},
      {"10.", TNumberFault::nfNone, 10},       {"0.25", TNumberFault::nfNone, 0.25},
      {"1000", TNumberFault::nfNone, 1000},    {".5", TNumberFault::nfNotDigits, 0},
      {"1.2.3", TNumberFault::nfNotDigits, 0}, {"1e3", TNumberFault::nfNotDigits, 0},
      {"inf", TNumberFault::nfNotDigits, 0},   {"nan", TNumberFault::nfNotDigits, 0},
      {"+5", TNumberFault::nfSign, 0},         {"-1", TNumberFault::nfSign, 0},
      {" 5", TNumberFault::nfBlank, 0},        {"1000.5", TNumberFault::nfOutOfRange, 0},
      {"", TNumberFault::nfEmpty, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    double value = -1;
    EXPECT_EQ(cli::ParseDecimalNumber(c.text, 0, 1000, value), c.fault);
    EXPECT_DOUBLE_EQ(value, c.fault == TNumberFault::nfNone ? c.value : -1);
  }
}

// loadtest: every numeric option reads the table alike, and a refusal of
// form says what was wrong after the message tests and users know.
TEST(NumberOption, LoadtestOptionsFollowTheTable) {
  // Rows in 1 to 64 are taken by all four; a row of bad form is refused by
  // each with the range of its own and the reason. (Ranges differ: the
  // out-of-range rows are the message tests' business.)
  const std::vector<std::string> options = {"--cycles", "--jobs", "--threads", "--quality"};
  for (const std::string& option : options) {
    for (const TNumberCase& c : kNumbers) {
      if (c.fault == TNumberFault::nfOutOfRange || (c.fault == TNumberFault::nfNone && c.value > 64))
        continue;
      SCOPED_TRACE(option + " \"" + std::string(c.text) + "\"");
      const std::string arg = option + "=" + std::string(c.text);
      const std::vector<std::string_view> args = {arg};
      const harness::TCommandLine line = harness::ParseCommandLine(args);
      if (c.fault == TNumberFault::nfNone) {
        EXPECT_EQ(line.Error, "");
        continue;
      }
      EXPECT_TRUE(line.Error.starts_with(option + " needs a whole number from 1 to ")) << line.Error;
      EXPECT_NE(line.Error.find("not \"" + std::string(c.text) + "\""), std::string::npos) << line.Error;
      EXPECT_NE(line.Error.find(cli::NumberFaultReason(c.fault)), std::string::npos) << line.Error;
    }
  }
  struct TOther {
    std::vector<std::string_view> args;
    const char* error;  // empty: accepted
  };
  const std::vector<TOther> others = {
      {{"--size", "+800x600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "800x 600"}, "--size needs WIDTHxHEIGHT"},
      {{"--size", "800x600"}, ""},
      {{"--cycles", "5", "--timeline-cycle", "+2"},
       "--timeline-cycle needs a whole number from 1 to 1000000, not \"+2\" (digits only, without a sign)"},
      {{"--baseline", "b.json", "--fail-if-slower", "+5"},
       "--fail-if-slower needs a percentage from 0 to 1000, not \"+5\" (digits only, without a sign)"},
      {{"--baseline", "b.json", "--fail-if-slower", "5 "},
       "--fail-if-slower needs a percentage from 0 to 1000, not \"5 \" (digits only, without blanks)"},
      {{"--baseline", "b.json", "--fail-if-slower", "1e1"},
       "--fail-if-slower needs a percentage from 0 to 1000, not \"1e1\""},
      {{"--baseline", "b.json", "--fail-if-slower", "2.5"}, ""},
      {{"--quality", " 7"},
       "--quality needs a whole number from 1 to 100, not \" 7\" (digits only, without blanks)"},
  };
  for (const TOther& o : others) {
    SCOPED_TRACE(std::string(o.args.front()) + " " + std::string(o.args.back()));
    const harness::TCommandLine line = harness::ParseCommandLine(o.args);
    if (*o.error == '\0') {
      EXPECT_EQ(line.Error, "");
    } else {
      EXPECT_EQ(line.Error.substr(0, std::string_view(o.error).size()), o.error);
    }
  }
}

// ieconvert, run as a program: the same table for each of its numeric
// options, refused with status 2 and one line naming the option and value.
TEST(NumberOption, IeconvertOptionsFollowTheTable) {
  const fs::path program = fs::path(IE_BIN_DIR) / "ieconvert";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  const testsupport::TTempDir temp("numbers");
  const fs::path input = temp.Path() / "in.pgm";
  std::ofstream(input, std::ios::binary) << "P5\n2 2\n255\n" << std::string(4, '\x80');
  struct TOption {
    std::string name;
    std::string before;  // what the option needs beside it
    std::string after;   // text around the number in the option's value
  };
  const std::vector<TOption> options = {
      {"--quality", "--compression jpeg", ""},
      {"--dpi", "", ""},
      {"--dpi", "", "300,"},
      {"--insert-at", "", ""},
      {"--strips", "", ""},
  };
  // A few rows of the table are enough to show each option goes through it.
  const std::vector<std::string_view> texts = {"+5", " 7", "7 ", "-1", "0x10", "7"};
  for (const TOption& o : options) {
    for (const std::string_view text : texts) {
      const std::string value = o.after + std::string(text);
      SCOPED_TRACE(o.name + " \"" + value + "\"");
      const fs::path out = temp.Path() / "out.tif";
      fs::remove(out);
      const std::string command = "'" + program.string() + "' '" + input.string() + "' -o '" + out.string() +
                                  "' " + o.before + " " + o.name + " '" + value + "' 2>'" +
                                  (temp.Path() / "err").string() + "'";
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      std::ifstream errFile(temp.Path() / "err");
      const std::string err{std::istreambuf_iterator<char>(errFile), {}};
      if (text == "7") {
        EXPECT_NE(WEXITSTATUS(status), 2) << err;
        continue;
      }
      EXPECT_EQ(WEXITSTATUS(status), 2) << err;
      EXPECT_TRUE(err.starts_with("ieconvert: " + o.name + ": expected a number from ")) << err;
      EXPECT_NE(err.find("got \"" + std::string(text) + "\""), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace

}  // namespace ie
