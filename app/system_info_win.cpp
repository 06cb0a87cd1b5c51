/*
 * Names the Windows version through RtlGetVersion, looked up in ntdll at run time, together with
 * the machine's native architecture. It falls back to plain "Windows" when the call cannot be
 * found or fails.
 */
#include <windows.h>

#include "system_info.h"

std::string operating_system()
{
    // GetVersionEx reports what the program's manifest asks for; the kernel's own call tells
    // the truth.
    using rtl_get_version = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto get =
        ntdll ? reinterpret_cast<rtl_get_version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
              : nullptr;
    // RtlGetVersion returns an NTSTATUS, where 0 means success.
    if (!get || get(&v) != 0)
        return "Windows";
    SYSTEM_INFO si{};
    // The native call reports the machine's own architecture even to a 32-bit process running
    // under WOW64.
    GetNativeSystemInfo(&si);
    // AMD64 with version 10.0, build 22631 gives "Windows 10.0 build 22631 x86_64"; other
    // architectures add nothing.
    const char* machine = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? " x86_64"
                          : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? " arm64"
                          : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? " x86"
                                                                                      : "";
    return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + " build " +
           std::to_string(v.dwBuildNumber) + machine;
}
