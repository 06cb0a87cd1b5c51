// The Start menu's entry on Windows: starts the programmer in the user's own working folder (the
// folder of the session log), where it keeps its "resource" folder, and passes its arguments on.
// The program takes its working folder as it finds it, and a shortcut cannot create one, so this
// does what the Linux launcher script does.
#include <windows.h>

#include <shlwapi.h>

#include <filesystem>
#include <string>

#include "diag.h"
#include "program_folder.h"

namespace {

int refuse(const std::wstring& text)
{
    MessageBoxW(nullptr, text.c_str(), L"Tavrix Programmer", MB_OK | MB_ICONERROR);
    return 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const std::filesystem::path folder = log_folder();
    if (folder.empty())
        return refuse(L"Cannot find the user's local application data folder (LOCALAPPDATA is not set).");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return refuse(L"Cannot create " + folder.wstring());

    const std::wstring program = (program_folder() / L"tavrix_programmer.exe").wstring();
    std::wstring command = L"\"" + program + L"\" " + PathGetArgsW(GetCommandLineW());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &started))
        return refuse(L"Cannot start " + program + L" (error " + std::to_wstring(GetLastError()) + L")");
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}
