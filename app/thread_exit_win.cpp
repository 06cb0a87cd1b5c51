#include "threads.h"

// libstdc++'s registration of thread-exit destructors, the one Qt's libraries call. A plain call
// of __cxa_thread_atexit from the program binds to the MinGW-w64 runtime's copy linked into it,
// which keeps a list of its own.
extern "C" int (*__imp___cxa_thread_atexit)(void (*)(void*), void*, void*);

namespace {

void nothing(void*) {}

}  // namespace

// MinGW-w64's GCC emulates thread-local storage: a thread's thread_local objects live in blocks
// that libgcc frees from a pthread key destructor, while libstdc++ runs their C++ destructors
// from a destructor of its own key. winpthreads calls key destructors in the order the keys were
// made, and each key is made when first needed: the storage key when a thread_local is first
// touched, the destructor key just after, when that object's destructor is registered. So as a
// rule every thread's destructors run on freed blocks, which crashed the program as its "ui"
// thread ended once Qt had made a thread_local object there (opening the file dialog does).
// Registering a thread-exit destructor before any thread_local is touched makes libstdc++'s key
// the first.
void order_thread_exit_cleanup()
{
    __imp___cxa_thread_atexit(nothing, nullptr, nullptr);
}
