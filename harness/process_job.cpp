#include "harness/process_job.h"

#include <exception>
#include <memory>

#include <imaging/canvas/test_page.h>
#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/io/multi_io.h>
#include "harness/job_log.h"

namespace ie::harness {

std::string JobFileName(const TJob& Job) { return Job.FSavePath + "/" + std::to_string(Job.FID) + ".TIFF"; }

void ProcessJob(const TJob& Job) {
  auto io = std::make_unique<TIEMultiIO>(nullptr);
  auto page = std::make_unique<TIEBitmap>(TestPageWidth, TestPageHeight, clWhite, 255);
  try {
    DrawTestPageText(*page);
    io->IEMBitmap()->AppendImage(*page);
    for (int i = 0; i < io->ParamsCount(); ++i) {
      io->Params(i)->SetTIFF_Compression(ioTIFF_JPEG);
      io->Params(i)->SetTIFF_JPEGQuality(80);
    }
    const std::string fileName = JobFileName(Job);
    io->SaveToFileTIFF(fileName, false);
    // A short write ends the save without an exception; the file is then
    // incomplete and must not pass for a good one.
    if (io->Aborting())
      ReportJobError("Saving \"" + fileName + "\" stopped before the end; the file is incomplete");
  } catch (const std::exception& e) {
    ReportJobError(e.what());
  }
  FinishedJobCount.fetch_add(1);
  page.reset();
  io.reset();
}

}  // namespace ie::harness
