// Factories of the individual row coders; the table in row_coder.cpp maps
// compression codes to them.
#pragma once

#include <memory>

#include "tiff/detail/row_coder.h"

namespace ie {

std::unique_ptr<TTIFFRowCoder> MakeRawCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakePackBitsCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakeLZWCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakeDeflateCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakeFaxMHCoder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakeFaxG3Coder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);
std::unique_ptr<TTIFFRowCoder> MakeFaxG4Coder(const TTIFFCoderSetup& Setup, TTIFFStripSink& Sink);

}  // namespace ie
