#include "harness/workload.h"

#include <exception>
#include <memory>

#include <imaging/image/bitmap.h>
#include <imaging/io/multi_io.h>
#include <imaging/tiff/compression.h>
#include "common/number_option.h"
#include "harness/test_page.h"

#include "harness/job_log.h"
#include "harness/job_phases.h"
#include "harness/page_output.h"
#include "harness/process_job.h"

namespace ie::harness {

namespace {

constexpr std::int32_t kMaxSide = 20000;

bool ParseSide(std::string_view Text, std::int32_t& Value) {
  return cli::ParseWholeNumber(Text, 1, kMaxSide, Value) == cli::TNumberFault::nfNone;
}

}  // namespace

const std::vector<TCodingName>& CodingNames() {
  static const std::vector<TCodingName> names = [] {
    std::vector<TCodingName> v;
    for (const TTIFFCoding& c : kTIFFCodings) v.push_back({c.Name, c.Compression, c.Tag});
    return v;
  }();
  return names;
}

std::optional<TCodingName> CodingByName(std::string_view Name) {
  for (const TCodingName& c : CodingNames())
    if (c.Name == Name) return c;
  return std::nullopt;
}

std::string CodingName(TIOTIFFCompression Compression) {
  for (const TCodingName& c : CodingNames())
    if (c.Compression == Compression) return std::string(c.Name);
  return "unknown";
}

bool TWorkload::IsDefault() const noexcept {
  const TWorkload d;
  return Width == d.Width && Height == d.Height && Compression == d.Compression && Quality == d.Quality;
}

bool TWorkload::IsBilevel() const noexcept {
  const TTIFFCoding* c = FindTIFFCoding(Compression);
  return c != nullptr && c->Fax;
}

bool TWorkload::IsLossless() const noexcept {
  const TTIFFCoding* c = FindTIFFCoding(Compression);
  return c == nullptr || !c->Lossy;
}

std::uint16_t TWorkload::CompressionTag() const noexcept {
  const TTIFFCoding* c = FindTIFFCoding(Compression);
  return c != nullptr ? c->Tag : 1;
}

bool ParsePageSize(std::string_view Text, std::int32_t& Width, std::int32_t& Height) {
  const std::size_t x = Text.find('x');
  if (x == std::string_view::npos) return false;
  return ParseSide(Text.substr(0, x), Width) && ParseSide(Text.substr(x + 1), Height);
}

void ProcessWorkloadJob(const TJob& Job, const TWorkload& Workload) {
  auto io = std::make_unique<TIEMultiIO>(nullptr);
  auto page = std::make_unique<TIEBitmap>(Workload.Width, Workload.Height, clWhite, 255);
  const std::string fileName = JobFileName(Job);
  std::unique_ptr<TPageOutput> output;
  std::string error;
  try {
    DrawTestPageText(*page);
    StampJobPhase(TJobPhase::Render);
    io->IEMBitmap()->AppendImage(*page);
    for (int i = 0; i < io->ParamsCount(); ++i) {
      io->Params(i)->SetTIFF_Compression(Workload.Compression);
      io->Params(i)->SetTIFF_JPEGQuality(Workload.Quality);
      if (Workload.IsBilevel()) {
        // A fax coding needs a bilevel page; asked for one sample of one
        // bit, the writer reduces the colour page to black and white.
        io->Params(i)->SetBitsPerSample(1);
        io->Params(i)->SetSamplesPerPixel(1);
      }
    }
    StampJobPhase(TJobPhase::Append);
    if (JobPhasesRecorded()) io->OnPageCopied = [](TIEMultiIO*, int) { StampJobPhase(TJobPhase::CopyOut); };
    // The page goes under its name only once it is whole: a reader, a later
    // verification or an interrupted run never finds a part of one there.
    output = std::make_unique<TPageOutput>(fileName);
    io->SaveToStreamTIFF(output->Stream());
    output->Commit();
    StampJobPhase(TJobPhase::EncodeWrite);
  } catch (const EIEWriteError& e) {
    // A short write (a full disk): the file is incomplete and must not pass
    // for a good one. The system's reason follows the line's fixed text.
    const std::string reason = e.SystemReason().empty() ? "" : ": " + e.SystemReason();
    error = "Saving \"" + fileName + "\" stopped before the end; the file is incomplete" + reason;
  } catch (const EIEAborted&) {
    error = "Saving \"" + fileName + "\" stopped before the end; the file is incomplete";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    // The unfinished page goes, and so does the one an earlier cycle left
    // under its name: the folder shows what this run made.
    output.reset();
    ReportJobError(error + RemoveEarlierPage(fileName));
  }
  FinishedJobCount.fetch_add(1);
  output.reset();
  page.reset();
  io.reset();
  StampJobPhase(TJobPhase::Free);
}

TJobRoutine WorkloadJobRoutine(const TWorkload& Workload) {
  if (Workload.IsDefault()) return ProcessJob;
  return [Workload](const TJob& Job) { ProcessWorkloadJob(Job, Workload); };
}

}  // namespace ie::harness
