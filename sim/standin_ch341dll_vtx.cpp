// A stand-in for the vendor's CH341DLL.DLL with a VTX behind it, for running the Windows program
// under Wine without --simulate (scripts/windows-check.sh): the vendor's exported functions over
// the simulated CH341A and VTX board of the demo mode. Its VTX's flash is kept in
// "standin_vtx_flash.bin" in the working folder: loaded at start, saved whenever the program
// closes the bridge, asks the flash for its ID (as it does while it waits for the VTX to go
// after a run) with the flash changed since the last save, and when the library is unloaded, so
// a run's result can be compared while the program still runs.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ch341a.h"
#include "flash_board.h"

#define EXPORT extern "C" __declspec(dllexport)

namespace {

const char* const flash_file = "standin_vtx_flash.bin";

struct vtx_bridge {
    std::shared_ptr<sim::flash_board> vtx = std::make_shared<sim::flash_board>(sim::vtx_board_layout);
    std::shared_ptr<sim::ch341a> chip = std::make_shared<sim::ch341a>();
    std::shared_ptr<ch341_library> library = sim::make_simulated_library(chip);

    std::vector<uint8_t> saved;  // the flash as last saved

    vtx_bridge()
    {
        vtx->flash().load(flash_file);
        saved = vtx->flash().memory();
        chip->attach(vtx);
    }
    void save()
    {
        vtx->flash().save(flash_file);
        saved = vtx->flash().memory();
    }
};

vtx_bridge& bridge()
{
    static vtx_bridge b;
    return b;
}

}  // namespace

EXPORT HANDLE WINAPI CH341OpenDevice(ULONG iIndex)
{
    const long handle = bridge().library->CH341OpenDevice(iIndex);
    return handle < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

EXPORT VOID WINAPI CH341CloseDevice(ULONG iIndex)
{
    bridge().library->CH341CloseDevice(iIndex);
    bridge().save();
}

EXPORT BOOL WINAPI CH341SetStream(ULONG iIndex, ULONG iMode) { return bridge().library->CH341SetStream(iIndex, iMode); }

EXPORT BOOL WINAPI CH341StreamSPI4(ULONG iIndex, ULONG iChipSelect, ULONG iLength, PVOID ioBuffer)
{
    auto* bytes = static_cast<uint8_t*>(ioBuffer);
    const bool asks_id = iLength > 0 && bytes[0] == 0x9F;  // JEDEC ID
    const BOOL done = bridge().library->CH341StreamSPI4(iIndex, iChipSelect, iLength, bytes);
    if (asks_id && bridge().vtx->flash().memory() != bridge().saved)
        bridge().save();
    return done;
}

EXPORT BOOL WINAPI CH341SetOutput(ULONG iIndex, ULONG iEnable, ULONG iSetDirOut, ULONG iSetDataOut)
{
    return bridge().library->CH341SetOutput(iIndex, iEnable, iSetDirOut, iSetDataOut);
}

EXPORT BOOL WINAPI CH341ReadI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, PUCHAR oByte)
{
    return bridge().library->CH341ReadI2C(iIndex, iDevice, iAddr, oByte);
}

EXPORT BOOL WINAPI CH341WriteI2C(ULONG iIndex, UCHAR iDevice, UCHAR iAddr, UCHAR iByte)
{
    return bridge().library->CH341WriteI2C(iIndex, iDevice, iAddr, iByte);
}

EXPORT BOOL WINAPI CH341SetDelaymS(ULONG iIndex, ULONG iDelay) { return bridge().library->CH341SetDelaymS(iIndex, iDelay); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_DETACH)
        bridge().save();
    return TRUE;
}
