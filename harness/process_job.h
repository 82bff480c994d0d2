// The load test's unit of work: one page rendered and saved as a TIFF file.
#pragma once

#include <string>

#include "harness/job_threads.h"

namespace ie::harness {

/// The file a job writes: FSavePath + "/" + decimal FID + ".TIFF".
std::string JobFileName(const TJob& Job);

/// The test page job: renders a 3000 x 2000 white page with the red title
/// and 80 lines, puts it into a one-page list of a new TIEMultiIO, asks for
/// JPEG compression at quality 80 and saves the list as JobFileName(Job).
///
/// The page is written under a temporary name (or none) in the folder and
/// renamed into place once whole (TPageOutput): a link planted under the
/// name is replaced, not followed, and no part of a page ever stands there.
///
/// Every error of the drawing, appending and saving becomes one "Error:"
/// line through ReportJobError (which waits for the main thread), and so
/// does a save that stopped short (a full disk). A failed job leaves no
/// page under its name: the unfinished one is removed, and so is the page
/// an earlier cycle or run left there (the line then says so).
/// The job then adds 1 to FinishedJobCount, after success and error alike.
/// Runs on any thread; jobs on different threads share nothing but the
/// counter, the log and the process-wide text engine and settings.
void ProcessJob(const TJob& Job);

}  // namespace ie::harness
