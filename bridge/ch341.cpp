/*
 * Keeps the global bridges, lists them in order, and opens a bridge through its library or,
 * without one, waits as a failed open would, so probes pace the same either way.
 */
#include "ch341.h"

#include <chrono>
#include <utility>

#include "clock.h"

std::unique_ptr<ch341_class> my_ch341;
std::vector<std::unique_ptr<ch341_class>> more_bridges;

std::vector<ch341_class*> all_bridges()
{
    // Borrowed pointers: each stays valid only while my_ch341 or more_bridges still owns it.
    std::vector<ch341_class*> all;
    if (my_ch341)
        all.push_back(my_ch341.get());
    for (const auto& b : more_bridges)
        all.push_back(b.get());
    return all;
}

ch341_class::ch341_class(std::shared_ptr<ch341_library> library, std::string place)
    : library_(std::move(library)), place_(std::move(place))
{
}

bool ch341_class::open_bridge()
{
    if (library_)
        return library_->CH341OpenDevice(nIndex) >= 0;
    // No bridge library: nothing will ever answer. Pause as a failed open does.
    sleep_for(failed_open_pace);
    return false;
}
