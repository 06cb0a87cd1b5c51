// Windows has no pseudo-terminals: every simulated line is in process.
#include "memory_line.h"

namespace sim {

std::unique_ptr<serial_line> make_serial_line(bool) { return std::make_unique<memory_line>(); }

}  // namespace sim
