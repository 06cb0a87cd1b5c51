#pragma once
#include <memory>

#include "ch341_library.h"

// The bridge library of this platform, serialised for use by two threads; null when none
// could be loaded. Every call returns the same object once one is loaded, so the device worker
// and the monitor tab share its lock; after a failure the next call tries again.
std::shared_ptr<ch341_library> load_ch341_library();
