// A stand-in for the vendor's CH341DLL.DLL, loaded by the binding under Wine: it exports the
// vendor's functions with the vendor's signatures, answers like a bridge with a flash chip on
// its SPI bus and the monitor's FPGA on its I2C bus, and records every call it receives. The
// test reads the record, and sets the answers, through the Standin* functions.
#include <windows.h>

#include <cstdio>
#include <string>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

std::string calls;
bool plugged = true;
bool refuse = false;  // every BOOL function answers FALSE
UCHAR registers[256];

constexpr UCHAR FPGA = 0x65;
constexpr UCHAR READ_ID = 0x9F;
constexpr UCHAR FLASH_ID[] = {0xEF, 0x40, 0x18};

void record(const char* name, std::initializer_list<ULONG> args)
{
    calls += name;
    for (ULONG a : args)
        calls += " " + std::to_string(a);
    calls += "\n";
}

}  // namespace

EXPORT HANDLE WINAPI CH341OpenDevice(ULONG iIndex)
{
    record("CH341OpenDevice", {iIndex});
    return plugged ? reinterpret_cast<HANDLE>(0x1C) : INVALID_HANDLE_VALUE;
}

EXPORT VOID WINAPI CH341CloseDevice(ULONG iIndex) { record("CH341CloseDevice", {iIndex}); }

EXPORT BOOL WINAPI CH341SetStream(ULONG iIndex, ULONG iMode)
{
    record("CH341SetStream", {iIndex, iMode});
    return !refuse;
}

// The bytes clocked in replace those sent: a flash chip answers its identity after READ_ID and
// leaves the line high otherwise.
EXPORT BOOL WINAPI CH341StreamSPI4(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer)
{
    auto* bytes = static_cast<UCHAR*>(ioBuffer);
    std::string sent;
    for (ULONG i = 0; i < iLength; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        sent += hex;
    }
    record("CH341StreamSPI4", {iIndex, iChipSelect, iLength});
    calls.back() = ':';
    calls += sent + "\n";
    const bool identity = iLength > 0 && bytes[0] == READ_ID;
    for (ULONG i = 0; i < iLength; ++i)
        bytes[i] = identity && i >= 1 && i <= 3 ? FLASH_ID[i - 1] : 0xFF;
    return !refuse;
}

EXPORT BOOL WINAPI CH341SetOutput(ULONG iIndex, ULONG iEnable, ULONG iSetDirOut, ULONG iSetDataOut)
{
    record("CH341SetOutput", {iIndex, iEnable, iSetDirOut, iSetDataOut});
    return !refuse;
}

EXPORT BOOL WINAPI CH341ReadI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, PUCHAR oByte)
{
    record("CH341ReadI2C", {iIndex, iDevice, iAddr});
    if (refuse || iDevice != FPGA)
        return FALSE;  // no acknowledge
    *oByte = registers[iAddr];
    return TRUE;
}

EXPORT BOOL WINAPI CH341WriteI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, UCHAR iByte)
{
    record("CH341WriteI2C", {iIndex, iDevice, iAddr, iByte});
    if (refuse || iDevice != FPGA)
        return FALSE;
    registers[iAddr] = iByte;
    return TRUE;
}

#ifndef STANDIN_WITHOUT_DELAY
// Left out of the stand-in for a library that lacks one of the functions.
EXPORT BOOL WINAPI CH341SetDelaymS(ULONG iIndex, ULONG iDelay)
{
    record("CH341SetDelaymS", {iIndex, iDelay});
    return !refuse;
}
#endif

// For the test: the calls received since the last look (one line each), and the answers.
EXPORT const char* StandinTakeCalls()
{
    static std::string taken;
    taken.swap(calls);
    calls.clear();
    return taken.c_str();
}

EXPORT void StandinSetPlugged(BOOL on) { plugged = on; }

EXPORT void StandinSetRefusing(BOOL on) { refuse = on; }
