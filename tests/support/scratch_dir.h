#pragma once
// A fresh, empty working directory for one test (the code under test works relative to the
// current directory, and ctest runs test processes side by side). The old one comes back after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class scratch_dir {
public:
    explicit scratch_dir(const std::string& prefix)
        : old_(std::filesystem::current_path()),
          dir_(std::filesystem::temp_directory_path() /
               (prefix + "_" + std::to_string(::getpid()) + "_" + test_name()))
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~scratch_dir()
    {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return dir_; }

private:
    static std::string test_name()
    {
        std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& c : n)
            if (c == '/')
                c = '_';
        return n;
    }
    std::filesystem::path old_, dir_;
};

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::string& content)
{
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
