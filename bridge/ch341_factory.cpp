#include "ch341_factory.h"

// The platform drivers land next; until then there is no bridge.
std::shared_ptr<ch341_library> load_ch341_library() { return nullptr; }
