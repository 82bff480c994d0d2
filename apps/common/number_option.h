// The numbers the programs' options take: plain decimal digits, nothing else.
//
// Both loadtest and ieconvert read their numeric options through here, so
// that "+5", " 7", "7 ", "0x10" or "1e3" are refused by both alike, instead
// of each program's library routine deciding what it lets through. Each
// program words its own message; NumberFaultReason says what was wrong.
#pragma once

#include <cstdint>
#include <string_view>

namespace ie::cli {

/// What is wrong with an option's number.
enum class TNumberFault {
  nfNone,        ///< a number in range
  nfEmpty,       ///< no text at all
  nfSign,        ///< a leading '+' or '-'
  nfBlank,       ///< white space before, inside or after the digits
  nfNotDigits,   ///< anything else that is not a decimal digit (or one '.', where allowed)
  nfOutOfRange,  ///< a well-formed number below the least or above the greatest allowed
};

namespace detail {

constexpr bool IsDigit(char C) { return C >= '0' && C <= '9'; }
constexpr bool IsBlank(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\v' || C == '\f';
}

// The fault of text that is not all digits: the first offending character decides.
constexpr TNumberFault FormFault(std::string_view Text) {
  if (Text.empty()) return TNumberFault::nfEmpty;
  for (const char c : Text)
    if (IsBlank(c)) return TNumberFault::nfBlank;
  if (Text.front() == '+' || Text.front() == '-') return TNumberFault::nfSign;
  return TNumberFault::nfNotDigits;
}

}  // namespace detail

/// Reads Text as a whole number from Least to Greatest: one or more ASCII
/// digits (leading zeros allowed) and nothing else. Value is set only when
/// the result is nfNone. Numbers too long for 64 bits are out of range.
constexpr TNumberFault ParseWholeNumber(std::string_view Text, std::int64_t Least, std::int64_t Greatest,
                                        std::int64_t& Value) {
  if (Text.empty()) return TNumberFault::nfEmpty;
  std::uint64_t v = 0;
  bool overflow = false;
  for (const char c : Text) {
    if (!detail::IsDigit(c)) return detail::FormFault(Text);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow || v > static_cast<std::uint64_t>(INT64_MAX)) return TNumberFault::nfOutOfRange;
  const auto n = static_cast<std::int64_t>(v);
  if (n < Least || n > Greatest) return TNumberFault::nfOutOfRange;
  Value = n;
  return TNumberFault::nfNone;
}

/// The same for an int option.
constexpr TNumberFault ParseWholeNumber(std::string_view Text, int Least, int Greatest, int& Value) {
  std::int64_t v = 0;
  const TNumberFault fault = ParseWholeNumber(Text, std::int64_t{Least}, std::int64_t{Greatest}, v);
  if (fault == TNumberFault::nfNone) Value = static_cast<int>(v);
  return fault;
}

/// Reads Text as a decimal number from Least to Greatest: digits with at
/// most one '.' between or after them ("12", "12.5", "12."), no sign, no
/// exponent, no blanks. Value is set only when the result is nfNone.
constexpr TNumberFault ParseDecimalNumber(std::string_view Text, double Least, double Greatest,
                                          double& Value) {
  if (Text.empty()) return TNumberFault::nfEmpty;
  double whole = 0;
  double fraction = 0;
  double scale = 1;
  bool point = false;
  bool digits = false;
  for (const char c : Text) {
    if (c == '.' && !point && digits) {
      point = true;
      continue;
    }
    if (!detail::IsDigit(c)) return detail::FormFault(Text);
    digits = true;
    if (point) {
      scale /= 10;
      fraction += (c - '0') * scale;
    } else {
      whole = whole * 10 + (c - '0');
    }
  }
  const double v = whole + fraction;
  if (!(v >= Least && v <= Greatest)) return TNumberFault::nfOutOfRange;
  Value = v;
  return TNumberFault::nfNone;
}

/// A few words on a sign or blanks, for the end of a program's message,
/// which gives the range and the text; empty for the other faults, which
/// that says well enough.
constexpr std::string_view NumberFaultReason(TNumberFault Fault) {
  switch (Fault) {
    case TNumberFault::nfSign:
      return "digits only, without a sign";
    case TNumberFault::nfBlank:
      return "digits only, without blanks";
    default:
      return "";
  }
}

}  // namespace ie::cli
