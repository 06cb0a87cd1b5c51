#include "instance_lock.h"

namespace fs = std::filesystem;

instance_lock::instance_lock(const fs::path& folder)
{
    if (folder.empty()) {
#ifdef _WIN32
        problem_ = "no state folder (LOCALAPPDATA is not set)";
#else
        problem_ = "no state folder (HOME is not set)";
#endif
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string file_why, name_why;
    const outcome by_file = lock_file(folder, file_why);
    const outcome by_name = lock_name(folder, name_why);
    if (by_file == outcome::already_running || by_name == outcome::already_running) {
        release();
        result_ = outcome::already_running;
    } else if (by_file == outcome::taken || by_name == outcome::taken) {
        result_ = outcome::taken;
    } else {
        problem_ = file_why + "; " + name_why;
    }
}

instance_lock::~instance_lock() { release(); }
