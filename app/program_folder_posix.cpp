#include "program_folder.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

std::filesystem::path program_folder()
{
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size);
    _NSGetExecutablePath(buf.data(), &size);
    return std::filesystem::weakly_canonical(buf.data()).parent_path();
#else
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}
