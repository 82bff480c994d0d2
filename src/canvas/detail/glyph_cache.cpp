/*
 * Gives each thread its own lazily built text cache and lets that thread empty it.
 */
#include "canvas/detail/glyph_cache.h"

namespace ie {

textcache::ThreadTextCache& ThisThreadTextCache() {
  thread_local textcache::ThreadTextCache cache;
  return cache;
}

void ClearThreadTextCache() { ThisThreadTextCache().Clear(); }

}  // namespace ie
