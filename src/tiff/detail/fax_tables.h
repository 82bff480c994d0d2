// CCITT run-length and mode code tables for the fax coders.
//
// How these tables were made: the code words were typed in from
// ITU-T Recommendation T.4 (07/2003), Table 2/T.4 (terminating codes),
// Table 3a/T.4 (make-up codes), Table 3b/T.4 (extended make-up codes, shared
// by both colours) and Table 4/T.4 (two-dimensional mode codes), exactly as
// the bit strings are printed there, first transmitted bit on the left. Code
// values and lengths are derived from the strings at compile time by
// FaxBits, so the table text can be compared with the standard line by line.
// The tests check that each colour's set is prefix-free and that libtiff's
// decoder reads every run length back.
#pragma once

#include <array>
#include <cstdint>

namespace ie {

/// One code word: Length bits, right-aligned in Code.
struct TFaxCode {
  std::uint16_t Code;
  std::uint8_t Length;
};

consteval TFaxCode FaxBits(const char* Bits) {
  TFaxCode c{0, 0};
  for (; *Bits; ++Bits) {
    if (*Bits != '0' && *Bits != '1') throw "fax code strings hold only 0 and 1";
    c.Code = static_cast<std::uint16_t>((c.Code << 1) | (*Bits == '1' ? 1 : 0));
    ++c.Length;
  }
  return c;
}

/// White terminating codes, run lengths 0 to 63.
inline constexpr std::array<TFaxCode, 64> kFaxWhiteTerminating{{
    FaxBits("00110101"), FaxBits("000111"),   FaxBits("0111"),     FaxBits("1000"),     FaxBits("1011"),
    FaxBits("1100"),     FaxBits("1110"),     FaxBits("1111"),     FaxBits("10011"),    FaxBits("10100"),
    FaxBits("00111"),    FaxBits("01000"),    FaxBits("001000"),   FaxBits("000011"),   FaxBits("110100"),
    FaxBits("110101"),   FaxBits("101010"),   FaxBits("101011"),   FaxBits("0100111"),  FaxBits("0001100"),
    FaxBits("0001000"),  FaxBits("0010111"),  FaxBits("0000011"),  FaxBits("0000100"),  FaxBits("0101000"),
    FaxBits("0101011"),  FaxBits("0010011"),  FaxBits("0100100"),  FaxBits("0011000"),  FaxBits("00000010"),
    FaxBits("00000011"), FaxBits("00011010"), FaxBits("00011011"), FaxBits("00010010"), FaxBits("00010011"),
    FaxBits("00010100"), FaxBits("00010101"), FaxBits("00010110"), FaxBits("00010111"), FaxBits("00101000"),
    FaxBits("00101001"), FaxBits("00101010"), FaxBits("00101011"), FaxBits("00101100"), FaxBits("00101101"),
    FaxBits("00000100"), FaxBits("00000101"), FaxBits("00001010"), FaxBits("00001011"), FaxBits("01010010"),
    FaxBits("01010011"), FaxBits("01010100"), FaxBits("01010101"), FaxBits("00100100"), FaxBits("00100101"),
    FaxBits("01011000"), FaxBits("01011001"), FaxBits("01011010"), FaxBits("01011011"), FaxBits("01001010"),
    FaxBits("01001011"), FaxBits("00110010"), FaxBits("00110011"), FaxBits("00110100"),
}};

/// Black terminating codes, run lengths 0 to 63.
inline constexpr std::array<TFaxCode, 64> kFaxBlackTerminating{{
    FaxBits("0000110111"),   FaxBits("010"),          FaxBits("11"),           FaxBits("10"),
    FaxBits("011"),          FaxBits("0011"),         FaxBits("0010"),         FaxBits("00011"),
    FaxBits("000101"),       FaxBits("000100"),       FaxBits("0000100"),      FaxBits("0000101"),
    FaxBits("0000111"),      FaxBits("00000100"),     FaxBits("00000111"),     FaxBits("000011000"),
    FaxBits("0000010111"),   FaxBits("0000011000"),   FaxBits("0000001000"),   FaxBits("00001100111"),
    FaxBits("00001101000"),  FaxBits("00001101100"),  FaxBits("00000110111"),  FaxBits("00000101000"),
    FaxBits("00000010111"),  FaxBits("00000011000"),  FaxBits("000011001010"), FaxBits("000011001011"),
    FaxBits("000011001100"), FaxBits("000011001101"), FaxBits("000001101000"), FaxBits("000001101001"),
    FaxBits("000001101010"), FaxBits("000001101011"), FaxBits("000011010010"), FaxBits("000011010011"),
    FaxBits("000011010100"), FaxBits("000011010101"), FaxBits("000011010110"), FaxBits("000011010111"),
    FaxBits("000001101100"), FaxBits("000001101101"), FaxBits("000011011010"), FaxBits("000011011011"),
    FaxBits("000001010100"), FaxBits("000001010101"), FaxBits("000001010110"), FaxBits("000001010111"),
    FaxBits("000001100100"), FaxBits("000001100101"), FaxBits("000001010010"), FaxBits("000001010011"),
    FaxBits("000000100100"), FaxBits("000000110111"), FaxBits("000000111000"), FaxBits("000000100111"),
    FaxBits("000000101000"), FaxBits("000001011000"), FaxBits("000001011001"), FaxBits("000000101011"),
    FaxBits("000000101100"), FaxBits("000001011010"), FaxBits("000001100110"), FaxBits("000001100111"),
}};

/// White make-up codes, run lengths 64, 128, ... 1728 (index = length / 64 - 1).
inline constexpr std::array<TFaxCode, 27> kFaxWhiteMakeup{{
    FaxBits("11011"),     FaxBits("10010"),     FaxBits("010111"),    FaxBits("0110111"),
    FaxBits("00110110"),  FaxBits("00110111"),  FaxBits("01100100"),  FaxBits("01100101"),
    FaxBits("01101000"),  FaxBits("01100111"),  FaxBits("011001100"), FaxBits("011001101"),
    FaxBits("011010010"), FaxBits("011010011"), FaxBits("011010100"), FaxBits("011010101"),
    FaxBits("011010110"), FaxBits("011010111"), FaxBits("011011000"), FaxBits("011011001"),
    FaxBits("011011010"), FaxBits("011011011"), FaxBits("010011000"), FaxBits("010011001"),
    FaxBits("010011010"), FaxBits("011000"),    FaxBits("010011011"),
}};

/// Black make-up codes, run lengths 64, 128, ... 1728 (index = length / 64 - 1).
inline constexpr std::array<TFaxCode, 27> kFaxBlackMakeup{{
    FaxBits("0000001111"),    FaxBits("000011001000"),  FaxBits("000011001001"),  FaxBits("000001011011"),
    FaxBits("000000110011"),  FaxBits("000000110100"),  FaxBits("000000110101"),  FaxBits("0000001101100"),
    FaxBits("0000001101101"), FaxBits("0000001001010"), FaxBits("0000001001011"), FaxBits("0000001001100"),
    FaxBits("0000001001101"), FaxBits("0000001110010"), FaxBits("0000001110011"), FaxBits("0000001110100"),
    FaxBits("0000001110101"), FaxBits("0000001110110"), FaxBits("0000001110111"), FaxBits("0000001010010"),
    FaxBits("0000001010011"), FaxBits("0000001010100"), FaxBits("0000001010101"), FaxBits("0000001011010"),
    FaxBits("0000001011011"), FaxBits("0000001100100"), FaxBits("0000001100101"),
}};

/// Extended make-up codes for both colours, run lengths 1792, 1856, ... 2560
/// (index = length / 64 - 28).
inline constexpr std::array<TFaxCode, 13> kFaxExtendedMakeup{{
    FaxBits("00000001000"),
    FaxBits("00000001100"),
    FaxBits("00000001101"),
    FaxBits("000000010010"),
    FaxBits("000000010011"),
    FaxBits("000000010100"),
    FaxBits("000000010101"),
    FaxBits("000000010110"),
    FaxBits("000000010111"),
    FaxBits("000000011100"),
    FaxBits("000000011101"),
    FaxBits("000000011110"),
    FaxBits("000000011111"),
}};

inline constexpr TFaxCode kFaxEOL = FaxBits("000000000001");

/// Two-dimensional mode codes (Table 4/T.4).
inline constexpr TFaxCode kFaxPass = FaxBits("0001");
inline constexpr TFaxCode kFaxHorizontal = FaxBits("001");
/// Vertical modes indexed by a1 - b1 + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
inline constexpr std::array<TFaxCode, 7> kFaxVertical{{
    FaxBits("0000010"),
    FaxBits("000010"),
    FaxBits("010"),
    FaxBits("1"),
    FaxBits("011"),
    FaxBits("000011"),
    FaxBits("0000011"),
}};

}  // namespace ie
