#include <pthread.h>

#include "threads.h"

void set_current_thread_name(const std::string& name)
{
#ifdef __APPLE__
    pthread_setname_np(name.c_str());
#else
    // Linux allows 15 bytes plus the terminator and refuses longer names outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}
