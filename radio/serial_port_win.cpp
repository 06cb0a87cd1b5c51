#include "serial_port_win.h"

#include <windows.h>

namespace {

HANDLE handle_of(void* h) { return static_cast<HANDLE>(h); }

// COM1 to COM9 open by their bare names too, COM10 and above only by their device path.
std::wstring device_path(const std::string& name)
{
    std::wstring wide(name.begin(), name.end());  // port names are ASCII
    return name.starts_with("\\\\") ? wide : L"\\\\.\\" + wide;
}

}  // namespace

win_port::~win_port() { close(); }

bool win_port::open(const std::string& name, int baud)
{
    close();
    open_failure_ = port_open_failure::none;
    HANDLE h = CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        open_failure_ = classify_port_open_error(static_cast<int>(GetLastError()));
        return false;
    }
    handle_ = h;
    read_timeout_ms_ = ~0u;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // 8N1, binary, no flow control of either kind; DTR and RTS on, as an open terminal has them
    // on POSIX (a USB CDC device may send only while DTR is on).
    bool ok = GetCommState(h, &dcb);
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;  // a line error must not stall every later read
    ok = ok && SetCommState(h, &dcb) && set_read_timeout(0);
    if (!ok) {
        open_failure_ = port_open_failure::other;
        close();
        return false;
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

void win_port::close()
{
    if (handle_)
        CloseHandle(handle_of(handle_));
    handle_ = nullptr;
}

bool win_port::is_open() const { return handle_ != nullptr; }

bool win_port::set_baud(int baud)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!handle_ || !GetCommState(handle_of(handle_), &dcb))
        return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    return SetCommState(handle_of(handle_), &dcb);
}

bool win_port::set_read_timeout(unsigned timeout_ms)
{
    if (timeout_ms == read_timeout_ms_)
        return true;
    COMMTIMEOUTS t{};
    if (timeout_ms == 0) {
        // What is there, at once: the one setting that does not wait for a first byte.
        t.ReadIntervalTimeout = MAXDWORD;
    } else {
        // Until the count has come or the time is up, however the bytes are spaced.
        t.ReadTotalTimeoutConstant = timeout_ms;
    }
    // Without flow control the line drains at its own pace; the bound only catches a port that
    // stopped taking bytes (some drivers on unplug).
    t.WriteTotalTimeoutConstant = 2000;
    t.WriteTotalTimeoutMultiplier = 1;
    if (!SetCommTimeouts(handle_of(handle_), &t))
        return false;
    read_timeout_ms_ = timeout_ms;
    return true;
}

int win_port::read(uint8_t* buf, size_t len, unsigned timeout_ms)
{
    if (!handle_ || !set_read_timeout(timeout_ms))
        return -1;
    DWORD got = 0;
    // A port whose device was pulled out fails the read (it does not time out).
    if (!ReadFile(handle_of(handle_), buf, static_cast<DWORD>(len), &got, nullptr))
        return -1;
    return static_cast<int>(got);
}

int win_port::bytes_waiting()
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!handle_ || !ClearCommError(handle_of(handle_), &errors, &stat))
        return -1;
    return static_cast<int>(stat.cbInQue);
}

int win_port::write(const uint8_t* buf, size_t len)
{
    DWORD done = 0;
    if (!handle_ || !WriteFile(handle_of(handle_), buf, static_cast<DWORD>(len), &done, nullptr) || done != len)
        return -1;
    return static_cast<int>(done);
}

void win_port::flush_input()
{
    if (handle_)
        PurgeComm(handle_of(handle_), PURGE_RXCLEAR | PURGE_RXABORT);
}

bool win_port::set_dtr(bool on) { return handle_ && EscapeCommFunction(handle_of(handle_), on ? SETDTR : CLRDTR); }

bool win_port::set_rts(bool on) { return handle_ && EscapeCommFunction(handle_of(handle_), on ? SETRTS : CLRRTS); }
