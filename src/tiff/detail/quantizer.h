// Palette quantizer for writing RGB images as palette or grey index images.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include <imaging/core/types.h>

namespace ie {

/// Chooses a palette of at most NCol colours (NCol 2 to 256) for an image and
/// maps colours to palette indexes.
///
/// Built over 24-bit pixels, the quantizer reports the image as grey when
/// every pixel has equal red, green and blue; its palette is then the grey
/// ramp of NCol levels (index i is level i · 255 / (NCol − 1)), so an index
/// is directly a BlackIsZero sample. Otherwise, when the image holds at most
/// NCol distinct colours the palette is exactly those colours; with more, it
/// is built by median cut over a 15-bit colour histogram, each entry the mean
/// of the colours in its box, and colours map to the nearest entry.
/// Palette entries beyond the colours used are black. Not thread-safe
/// (index lookups fill a cache); owned by one writer call.
class TIEQuantizer {
 public:
  /// Reads row y (0 ≤ y < Height) as Width pixels of blue, green, red bytes.
  using TRowReader = std::function<const TRGB*(int y)>;

  /// Builds the palette from the pixels of a Width × Height 24-bit image.
  TIEQuantizer(int Width, int Height, const TRowReader& Rows, int NCol);

  /// A quantizer whose palette is given (an 8-bit palette image's own
  /// colours, NCol entries used). Grey when the entries are the grey ramp.
  static TIEQuantizer FromPalette(std::span<const TRGB> Palette, int NCol);

  /// The grey ramp of NCol levels, reported as grey (grey images).
  static TIEQuantizer GreyRamp(int NCol);

  /// True when the image is grey and the palette is the grey ramp.
  bool IsGrey() const { return fGrey; }
  /// The palette size NCol; entries 0 .. NCol − 1.
  int ColorCount() const { return static_cast<int>(fPalette.size()); }
  const std::vector<TRGB>& Palette() const { return fPalette; }

  /// The palette index for a colour given as red · 65536 + green · 256 + blue.
  int RGB2Index(std::uint32_t Color);
  int RGB2Index(TRGB Color) {
    return RGB2Index((std::uint32_t{Color.r} << 16) | (std::uint32_t{Color.g} << 8) | Color.b);
  }

 private:
  TIEQuantizer() = default;
  void BuildGreyRamp(int NCol);
  void MedianCut(int Width, int Height, const TRowReader& Rows, int NCol);
  int Nearest(int r, int g, int b) const;

  std::vector<TRGB> fPalette;
  bool fGrey = false;
  bool fExact = false;
  std::unordered_map<std::uint32_t, int> fExactIndex;
  // Median cut: mean colour of each 15-bit cell, and the index cache per cell.
  std::vector<std::int16_t> fCellIndex;
  std::vector<TRGB> fCellMean;
  std::uint32_t fLastColor = 0xFFFFFFFF;
  int fLastIndex = 0;
};

}  // namespace ie
