#pragma once
#include <filesystem>

// The folder that holds the running program's file.
std::filesystem::path program_folder();
