#include "ch341_dll_win.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "clock.h"
#include "diag.h"

namespace {

// The vendor's calling convention and argument types.
using open_fn = HANDLE(WINAPI*)(ULONG);
using close_fn = VOID(WINAPI*)(ULONG);
using set_stream_fn = BOOL(WINAPI*)(ULONG, ULONG);
using stream_spi4_fn = BOOL(WINAPI*)(ULONG, ULONG, ULONG, PVOID);
using set_output_fn = BOOL(WINAPI*)(ULONG, ULONG, ULONG, ULONG);
using read_i2c_fn = BOOL(WINAPI*)(ULONG, UCHAR, UCHAR, PUCHAR);
using write_i2c_fn = BOOL(WINAPI*)(ULONG, UCHAR, UCHAR, UCHAR);
using set_delay_fn = BOOL(WINAPI*)(ULONG, ULONG);

class ch341_dll : public ch341_library {
public:
    explicit ch341_dll(HMODULE module) : module_(module) {}
    ~ch341_dll() override { FreeLibrary(module_); }

    // False when the library lacks one of the eight functions.
    bool bind()
    {
        return get(open_, "CH341OpenDevice") && get(close_, "CH341CloseDevice") &&
               get(set_stream_, "CH341SetStream") && get(stream_spi4_, "CH341StreamSPI4") &&
               get(set_output_, "CH341SetOutput") && get(read_i2c_, "CH341ReadI2C") &&
               get(write_i2c_, "CH341WriteI2C") && get(set_delay_, "CH341SetDelaymS");
    }

    long CH341OpenDevice(uint32_t index) override
    {
        return static_cast<long>(reinterpret_cast<intptr_t>(open_(index)));  // INVALID_HANDLE_VALUE is -1
    }
    void CH341CloseDevice(uint32_t index) override { close_(index); }
    bool CH341SetStream(uint32_t index, uint32_t mode) override { return set_stream_(index, mode); }
    bool CH341StreamSPI4(uint32_t index, uint32_t chip_select, uint32_t length, uint8_t* buffer) override
    {
        return stream_spi4_(index, chip_select, length, buffer);
    }
    bool CH341SetOutput(uint32_t index, uint32_t enable, uint32_t direction, uint32_t data) override
    {
        return set_output_(index, enable, direction, data);
    }
    bool CH341ReadI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t* value) override
    {
        return read_i2c_(index, device, reg, value);
    }
    bool CH341WriteI2C(uint32_t index, uint8_t device, uint8_t reg, uint8_t value) override
    {
        return write_i2c_(index, device, reg, value);
    }
    bool CH341SetDelaymS(uint32_t index, uint32_t ms) override { return set_delay_(index, ms); }

private:
    template <typename F>
    bool get(F& f, const char* name)
    {
        // Through void*: FARPROC has no arguments, the vendor functions have.
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
        return f != nullptr;
    }

    HMODULE module_;
    open_fn open_ = nullptr;
    close_fn close_ = nullptr;
    set_stream_fn set_stream_ = nullptr;
    stream_spi4_fn stream_spi4_ = nullptr;
    set_output_fn set_output_ = nullptr;
    read_i2c_fn read_i2c_ = nullptr;
    write_i2c_fn write_i2c_ = nullptr;
    set_delay_fn set_delay_ = nullptr;
};

std::shared_ptr<ch341_library> try_load()
{
    HMODULE module = LoadLibraryA("CH341DLL.DLL");
    if (!module)
        return nullptr;
    auto dll = std::make_shared<ch341_dll>(module);
    return dll->bind() ? dll : nullptr;
}

// Runs the command line through the system shell and waits for its end; its output is dropped
// and its exit status ignored. Not _popen: in a program without a console, as this one is
// built, _popen hands back a stream that never ends and the program stops responding.
void run_through_shell(const std::wstring& command)
{
    wchar_t shell[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"ComSpec", shell, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(n > 0 && n < MAX_PATH ? shell : L"cmd.exe") + L"\" /c " + command;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    // No console window for the shell; the installer shows its own windows, if any.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
}

}  // namespace

std::shared_ptr<ch341_library> load_ch341_dll()
{
    if (auto dll = try_load())
        return dll;
    diag() << "Need to install ch341 driver";
    diag() << "Installing ...";
    run_through_shell(L"resource\\driver\\SETUP.EXE \\S");
    diag() << "done";
    sleep_for(std::chrono::seconds(1));
    return try_load();
}
