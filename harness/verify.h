// Reading a job's file back and judging it against the page the job renders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/workload.h"

namespace ie::harness {

/// What the check of one file found.
struct TVerifyResult {
  bool Ok = false;
  /// Empty when Ok; otherwise every difference found, "; "-separated.
  std::string What;
  /// Peak signal-to-noise ratio of the decoded pixels against the rendered
  /// page over all RGB samples, in dB; negative when the pixels could not be
  /// compared, 999 when they are identical.
  double PsnrDb = -1;
  /// Text items (title and lines) on the page, and how many of them failed.
  std::int32_t TextBoxes = 0;
  std::int32_t TextBoxesFailed = 0;
};

/// The limits a page must meet, stated once for --help, the README and the
/// report. From JPEG quality 50 up a page must come within 30 dB of the
/// rendered one (quality 80, the test's, gives about 32.7 dB: chroma
/// subsampling of thin red strokes bounds it near 34 dB even at quality 100);
/// below 50 the bound falls by 1 dB per 8 quality steps, and half of a text
/// box's ink must stay instead of three quarters.
inline constexpr double kMinPsnrDb = 30.0;           ///< JPEG, quality 50 and up
inline constexpr double kMinInkKept = 0.75;          ///< per text box, quality 50 and up
inline constexpr double kMaxBilevelMismatch = 0.01;  ///< fax codings: share of pixels
double MinPsnrDb(std::int32_t Quality);
double MinInkKept(std::int32_t Quality);

/// Judges files written by the jobs of one workload against a reference
/// rendering of its page, made once at construction on the calling thread.
///
/// A file passes when libtiff reads it as one page whose size, compression,
/// photometric interpretation, samples, bits, planar configuration and
/// resolution are those the workload's settings give; whose pixels equal the
/// page's (the lossless codings), or come within kMinPsnrDb of it (JPEG), or
/// differ from the page reduced to black and white (grey below 128 is black)
/// in at most kMaxBilevelMismatch of the pixels (fax codings); and where, in
/// the box of every text item, at least kMinInkKept of the pixels that carry
/// ink on the page still carry it (red for colour, black for fax pages).
/// Check is const and may run on several threads at once.
class TPageVerifier {
 public:
  /// Throws what rendering throws (no text engine, no memory).
  explicit TPageVerifier(const TWorkload& Workload);

  TVerifyResult Check(const std::string& FileName) const;

  /// A text item's layout box on the page, clipped to it.
  struct TBox {
    std::string Text;
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;  ///< Right and Bottom exclusive
  };
  const std::vector<TBox>& TextBoxes() const noexcept { return fBoxes; }

 private:
  TWorkload fWorkload;
  std::vector<std::uint8_t> fRgb;  ///< the rendered page, top row first, R G B
  std::vector<TBox> fBoxes;
};

}  // namespace ie::harness
