#include <libudev.h>

#include <cstdio>
#include <cstring>

#include "port_list.h"

// udev's hardware database is compiled from the USB ID list; it answers without the udev
// daemon running. A device matches the key "usb:vXXXXpYYYY" (upper-case hex).
std::vector<std::string> usb_database_names(uint16_t vid, uint16_t pid)
{
    std::vector<std::string> names;
    udev* u = udev_new();
    if (!u)
        return names;
    if (udev_hwdb* hwdb = udev_hwdb_new(u)) {
        char modalias[32];
        std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04X", vid, pid);
        const char* wanted[] = {"ID_VENDOR_FROM_DATABASE", "ID_MODEL_FROM_DATABASE"};
        for (const char* key : wanted) {
            udev_list_entry* e = udev_hwdb_get_properties_list_entry(hwdb, modalias, 0);
            for (; e; e = udev_list_entry_get_next(e)) {
                if (std::strcmp(udev_list_entry_get_name(e), key) == 0) {
                    names.emplace_back(udev_list_entry_get_value(e));
                    break;
                }
            }
        }
        udev_hwdb_unref(hwdb);
    }
    udev_unref(u);
    return names;
}
