// What the TIFF writers read from the global settings, behind plain
// functions so the writers need not see the settings' declarations.
#pragma once

#include <array>
#include <cstdint>

namespace ie {

class TIOParams;

/// Converts Count pixels from blue-green-red bytes to CIELab (ToCIELab) or
/// to inverted CMYK inks (255 = no ink) through the global conversion
/// function, with the page's parameters.
void TIFFConvertRowFromBGR(const void* Input, void* Output, bool ToCIELab, int Count, TIOParams* Params);

/// The global red, green and blue to grey coefficients.
std::array<std::int32_t, 3> TIFFGreyCoefficients();

/// The tag number of the pack's own annotation objects (default 40101).
std::uint16_t TIFFObjectsTag();

}  // namespace ie
