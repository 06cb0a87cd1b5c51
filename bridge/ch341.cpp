#include "ch341.h"

#include <chrono>
#include <utility>

#include "clock.h"

std::unique_ptr<ch341_class> my_ch341;

ch341_class::ch341_class(std::shared_ptr<ch341_library> library) : library_(std::move(library)) {}

bool ch341_class::open_bridge()
{
    if (library_)
        return library_->CH341OpenDevice(nIndex) >= 0;
    // No bridge library: nothing will ever answer, and the worker probes back to back. Pause as
    // a failed open does, so a program waiting for a device does not keep a core busy.
    sleep_for(std::chrono::milliseconds(20));
    return false;
}
