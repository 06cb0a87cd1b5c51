// The platform's serial ports on Windows: the present devices of the Ports class, read through
// SetupAPI, made into the list by ports_from_records.
#include <windows.h>
// After windows.h: initguid.h makes devguid.h define the class GUIDs rather than declare them.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include "port_list.h"
#include "serial_port_win.h"

namespace {

std::string utf8(const wchar_t* w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// A text property of the device; for a list of texts (the hardware IDs), the first.
std::string device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property)
{
    wchar_t buf[512] = {};
    // One character short of the buffer, so a text or a list always ends in a 0.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - 2 * sizeof(wchar_t), nullptr))
        return {};
    return utf8(buf);
}

std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t buf[64] = {};
    DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
    const bool ok = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    return ok ? utf8(buf) : std::string{};
}

class win_enumerator : public serial_enumerator {
public:
    std::vector<port_info> list() override
    {
        std::vector<port_record> records;
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE)
            return {};
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i)
            records.push_back({port_name(set, device), device_property(set, device, SPDRP_FRIENDLYNAME),
                               device_property(set, device, SPDRP_MFG), device_property(set, device, SPDRP_HARDWAREID)});
        SetupDiDestroyDeviceInfoList(set);
        return ports_from_records(records);
    }
    std::unique_ptr<serial_port> make_port() override { return make_serial_port(); }
};

}  // namespace

std::unique_ptr<serial_port> make_serial_port() { return std::make_unique<win_port>(); }

std::shared_ptr<serial_enumerator> make_serial_enumerator() { return std::make_shared<win_enumerator>(); }
