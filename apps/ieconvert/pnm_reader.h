// Reading binary Netpbm images (PBM, PGM, PPM, PAM) into bitmaps.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace ie {
class TIEBitmap;
}  // namespace ie

namespace ie::convert {

/// A file that cannot be read as an image; the message is one line that
/// names the file and the fault.
class EImageInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Largest width or height accepted (the JPEG limit; bigger is surely a
/// damaged header).
inline constexpr long long PNMMaxDimension = 65500;

/// Reads a binary Netpbm file:
/// - P4 (PBM) into ie1g (a set bit is white, so PBM's 1 = black is inverted);
/// - P5 (PGM) into ie8g, or ie16g when maxval > 255;
/// - P6 (PPM) into ie24RGB, or ie48RGB when maxval > 255;
/// - P7 (PAM) with TUPLTYPE BLACKANDWHITE, GRAYSCALE, RGB (as above),
///   GRAYSCALE_ALPHA and RGB_ALPHA (ie24RGB with an alpha channel) and CMYK
///   (ieCMYK; the file's inks, 0 = no ink, are stored inverted).
/// Samples with a maxval other than 255 or 65535 are rescaled to 8 or 16
/// bits. Throws EImageInputError for an unreadable file, a wrong magic
/// number, a malformed or absurd header, data shorter than the header says,
/// or when the bitmap's storage cannot be had.
std::unique_ptr<TIEBitmap> ReadPNM(const std::string& FileName);

}  // namespace ie::convert
