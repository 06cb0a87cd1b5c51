// Whether a std::thread's thread_local object is destroyed while its storage still holds it.
// Run as "ordered" (with the program's start-up call first) the object must be found intact; as
// "unordered" (without it) the fault that call mends must show, so the check is seen to catch it.
// Exits 0 when the outcome is the one its argument expects.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "threads.h"

namespace {

constexpr unsigned char mark = 0x5A;
enum class outcome { not_destroyed, intact, overwritten };
std::atomic<outcome> destroyed{outcome::not_destroyed};

struct guarded {
    std::array<unsigned char, 256> bytes;
    guarded() { bytes.fill(mark); }
    ~guarded()
    {
        const bool intact = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == mark; });
        destroyed = intact ? outcome::intact : outcome::overwritten;
    }
};

thread_local guarded object;
thread_local int touched;

// A thread-exit step that allocates and writes, as any might: it takes blocks of the size of the
// object's storage block and fills them, so storage already freed is overwritten.
void allocate_and_write(void*)
{
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
        void* block = std::malloc(sizeof(guarded) + sizeof(void*));
        std::memset(block, 0xCD, sizeof(guarded) + sizeof(void*));
        blocks.push_back(block);
    }
    for (void* block : blocks)
        std::free(block);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "ordered" && mode != "unordered") {
        std::fprintf(stderr, "usage: thread_exit_order_check ordered|unordered\n");
        return 2;
    }
    if (mode == "ordered")
        order_thread_exit_cleanup();
    // The storage's key is made by the first thread_local touched, this step's key next; the key
    // of the destructors is made by the thread's object, unless the start-up call made it first.
    touched = 1;
    pthread_key_t step;
    pthread_key_create(&step, allocate_and_write);
    std::thread([&] {
        pthread_setspecific(step, &step);
        object.bytes[0] = mark;
    }).join();
    const outcome seen = destroyed;
    const char* words[] = {"not destroyed", "destroyed intact", "destroyed after its storage was freed"};
    std::printf("%s: the thread_local object was %s\n", mode.c_str(), words[static_cast<int>(seen)]);
    return seen == (mode == "ordered" ? outcome::intact : outcome::overwritten) ? 0 : 1;
}
