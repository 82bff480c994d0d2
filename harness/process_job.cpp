#include "harness/process_job.h"

#include "harness/workload.h"

namespace ie::harness {

std::string JobFileName(const TJob& Job) { return Job.FSavePath + "/" + std::to_string(Job.FID) + ".TIFF"; }

void ProcessJob(const TJob& Job) { ProcessWorkloadJob(Job, TWorkload{}); }

}  // namespace ie::harness
