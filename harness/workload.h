// What each job of a load test renders and how it saves it: the page size,
// the TIFF coding and the JPEG quality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imaging/image/params.h>

#include "harness/job_threads.h"

namespace ie::harness {

/// One TIFF coding a workload can ask for, by the name the command line uses.
struct TCodingName {
  std::string_view Name;
  TIOTIFFCompression Compression;
  std::uint16_t Tag;  ///< the value of the Compression tag (259) in the file
};

/// Every coding of the TIFF writer, in the order --help lists them.
const std::vector<TCodingName>& CodingNames();

/// The coding called Name, or nothing.
std::optional<TCodingName> CodingByName(std::string_view Name);

/// The name of a coding ("jpeg" for ioTIFF_JPEG).
std::string CodingName(TIOTIFFCompression Compression);

/// The job of a run. The defaults are the test page job: 3000 × 2000, JPEG,
/// quality 80.
struct TWorkload {
  std::int32_t Width = 3000;
  std::int32_t Height = 2000;
  TIOTIFFCompression Compression = ioTIFF_JPEG;
  std::int32_t Quality = 80;

  bool IsDefault() const noexcept;
  /// True for the CCITT codings, which need a 1-bit page: the job asks the
  /// writer for one sample of 1 bit and the writer reduces the page to it.
  bool IsBilevel() const noexcept;
  /// True for the codings that keep every pixel (all but the two JPEGs).
  bool IsLossless() const noexcept;
  /// The Compression tag's value the files carry.
  std::uint16_t CompressionTag() const noexcept;
};

/// Parses "WxH" (each 1 .. 20000). Returns false for anything else.
bool ParsePageSize(std::string_view Text, std::int32_t& Width, std::int32_t& Height);

/// Renders and saves one page of Workload as JobFileName(Job), reporting
/// errors like ProcessJob. The default workload is ProcessJob itself, call
/// for call. Another size draws the same text at the same places: a smaller
/// page shows the top-left part of the test page, a larger one more white.
void ProcessWorkloadJob(const TJob& Job, const TWorkload& Workload);

/// The job routine for Workload: ProcessJob for the default one.
TJobRoutine WorkloadJobRoutine(const TWorkload& Workload);

}  // namespace ie::harness
