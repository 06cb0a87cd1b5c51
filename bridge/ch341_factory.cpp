#include "ch341_factory.h"

#include "ch341_serialized.h"
#ifdef _WIN32
#include "ch341_dll_win.h"
#else
#include "ch341_usb.h"
#include "libusb_transport.h"
#endif

std::shared_ptr<ch341_library> load_ch341_library()
{
#ifdef _WIN32
    std::shared_ptr<ch341_library> library = load_ch341_dll();
#else
    std::shared_ptr<ch341_library> library;
    if (auto transport = make_libusb_transport())
        library = std::make_shared<ch341_usb>(std::move(transport));
#endif
    return library ? std::make_shared<ch341_serialized>(std::move(library)) : nullptr;
}
