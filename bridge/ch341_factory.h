#pragma once
#include <memory>

#include "ch341_library.h"

// The bridge library of this platform, serialised for use by two threads; null when none
// could be loaded.
std::shared_ptr<ch341_library> load_ch341_library();
