// A stand-in for the driver's installer at resource\driver\SETUP.EXE: it records how it was
// started (one line per run in setup_runs.txt in the working folder), talks on its output as
// installers do, "installs" the library by copying library.dll from its own folder to
// CH341DLL.DLL in the working folder when that file is there, and ends with a failure status.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (FILE* runs = std::fopen("setup_runs.txt", "a")) {
        std::fprintf(runs, "%s|", GetCommandLineA());
        for (int i = 1; i < argc; ++i)
            std::fprintf(runs, "%s%s", i > 1 ? " " : "", argv[i]);
        std::fprintf(runs, "\n");
        std::fclose(runs);
    }
    std::printf("Installing the CH341 driver\n");
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string folder(self, n);
    folder.erase(folder.find_last_of("\\/") + 1);
    CopyFileA((folder + "library.dll").c_str(), "CH341DLL.DLL", FALSE);
    return 3;
}
