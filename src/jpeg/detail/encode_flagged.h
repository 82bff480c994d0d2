// The JPEG encoder driver as the TIFF page writer calls it: a stop is left in
// the abort flag for the page writer's own checkpoints instead of thrown.
#pragma once

#include <imaging/image/params.h>
#include <imaging/streams/progress.h>
#include <imaging/streams/stream.h>

namespace ie {

class TIEBitmap;

namespace detail {

/// EncodeJPEG (jpeg/encoder.h) without the exception for a stop: a short
/// write, an empty bitmap or no storage for the work copy raise
/// *Progress.Aborting with the failure kept (TIEAbortFlag::Fail), a cancel
/// leaves it raised, and the call returns. Progress.Aborting must not be
/// null. Codec and stream exceptions pass through as from EncodeJPEG.
void EncodeJPEGFlagged(TStream& Stream, TIEBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                       bool PlainInks);

}  // namespace detail

}  // namespace ie
