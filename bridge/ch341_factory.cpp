#include "ch341_factory.h"

#include <charconv>
#include <map>
#include <mutex>

#include "ch341_serialized.h"
#ifdef _WIN32
#include "ch341_dll_win.h"
#else
#include "ch341_usb.h"
#include "libusb_transport.h"
#endif

namespace {

std::mutex mutex;

#ifdef _WIN32
// One vendor library serves every bridge, by its index.
std::shared_ptr<ch341_library> vendor_library()
{
    static std::shared_ptr<ch341_library> dll;
    if (!dll)
        dll = load_ch341_dll();
    return dll;
}

// The highest index probed: the vendor library numbers its devices from 0, without gaps.
constexpr uint32_t max_bridges = 16;
#endif

std::shared_ptr<ch341_library> load_placed_library(const std::string& place)
{
#ifdef _WIN32
    // A place is the library's device index; any other text names no bridge.
    uint32_t index = 0;
    const char* end = place.data() + place.size();
    if (!place.empty() && std::from_chars(place.data(), end, index).ptr != end)
        return nullptr;
    auto dll = vendor_library();
    return dll ? std::make_shared<ch341_serialized>(dll, index) : nullptr;
#else
    auto transport = make_libusb_transport(place);
    return transport ? std::make_shared<ch341_serialized>(std::make_shared<ch341_usb>(std::move(transport)))
                     : nullptr;
#endif
}

}  // namespace

std::shared_ptr<ch341_library> load_ch341_library(const std::string& place)
{
    // One object per place for the whole process: the device worker and the monitor tab each ask
    // for a handle, and their calls must meet in the same lock (and one USB handle: a second one
    // could not claim the bridge's interface).
    static std::map<std::string, std::shared_ptr<ch341_library>> libraries;
    std::lock_guard lock(mutex);
    auto& library = libraries[place];
    if (!library)
        library = load_placed_library(place);
    return library;
}

std::vector<std::string> attached_bridge_places()
{
#ifdef _WIN32
    std::vector<std::string> places;
    std::lock_guard lock(mutex);
    auto dll = vendor_library();
    for (uint32_t i = 0; dll && i < max_bridges; ++i) {
        if (dll->CH341OpenDevice(i) < 0)
            break;
        dll->CH341CloseDevice(i);
        places.push_back(std::to_string(i));
    }
    return places;
#else
    return libusb_bridge_places();
#endif
}
