#include "ch341_factory.h"

#include <mutex>

#include "ch341_serialized.h"
#ifdef _WIN32
#include "ch341_dll_win.h"
#else
#include "ch341_usb.h"
#include "libusb_transport.h"
#endif

namespace {

std::shared_ptr<ch341_library> load_platform_library()
{
#ifdef _WIN32
    return load_ch341_dll();
#else
    auto transport = make_libusb_transport();
    return transport ? std::make_shared<ch341_usb>(std::move(transport)) : nullptr;
#endif
}

}  // namespace

std::shared_ptr<ch341_library> load_ch341_library()
{
    // One object for the whole process: the device worker and the monitor tab each ask for a
    // handle, and their calls must meet in the same lock (and one USB handle: a second one could
    // not claim the bridge's interface).
    static std::mutex mutex;
    static std::shared_ptr<ch341_library> library;
    std::lock_guard lock(mutex);
    if (!library)
        if (auto platform = load_platform_library())
            library = std::make_shared<ch341_serialized>(std::move(platform));
    return library;
}
