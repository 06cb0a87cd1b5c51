/*
 * Builds an in-process memory_line when asked, otherwise a pty_pair, whose ok() may be false.
 */
#include "memory_line.h"
#include "pty_pair.h"

namespace sim {

std::unique_ptr<serial_line> make_serial_line(bool in_process)
{
    if (in_process)
        return std::make_unique<memory_line>();
    return std::make_unique<pty_pair>();
}

}  // namespace sim
