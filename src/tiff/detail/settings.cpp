/*
 * Each wrapper reads the global settings object at the moment it is called and keeps nothing, so
 * every row converted or page written sees the settings current at that time.
 */
#include "tiff/detail/settings.h"

#include <imaging/image/global_settings.h>

namespace ie {

void TIFFConvertRowFromBGR(const void* Input, void* Output, bool ToCIELab, int Count, TIOParams* Params) {
  // ToCIELab chooses CIELab as the target space; otherwise the target is CMYK, always from BGR
  // input.
  GlobalSettings()->ConvertColorFunction()(Input, iecmsBGR, Output, ToCIELab ? iecmsCIELab : iecmsCMYK, Count,
                                           Params);
}

std::array<std::int32_t, 3> TIFFGreyCoefficients() {
  const TIEGlobalSettings& g = *GlobalSettings();
  return {g.RedToGrayCoef(), g.GreenToGrayCoef(), g.BlueToGrayCoef()};
}

std::uint16_t TIFFObjectsTag() { return static_cast<std::uint16_t>(GlobalSettings()->ObjectsTIFFTag()); }

}  // namespace ie
