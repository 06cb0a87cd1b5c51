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
    // No bridge library: nothing will ever answer. Pause as a failed open does.
    sleep_for(failed_open_pace);
    return false;
}
