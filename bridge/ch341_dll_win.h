#pragma once
// The vendor's CH341DLL.DLL, loaded at run time by file name (Windows only).
#include <memory>

#include "ch341_library.h"

// Loads the library, running the driver installer once when it is missing; null when it still
// cannot be loaded.
std::shared_ptr<ch341_library> load_ch341_dll();
