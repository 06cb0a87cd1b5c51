#pragma once
#include <filesystem>

// The folder that holds the running program's file.
std::filesystem::path program_folder();

// The user's folders of the program, empty when the environment names no home:
// state (the session logs, the instance lock): ${XDG_STATE_HOME:-$HOME/.local/state}/tavrix-programmer;
// cache (files it can fetch again): ${XDG_CACHE_HOME:-$HOME/.cache}/tavrix-programmer.
// data (the working folder of the installed program, with its "resource" folder):
// ${XDG_DATA_HOME:-$HOME/.local/share}/tavrix-programmer.
// On Windows all three are %LOCALAPPDATA%\Tavrix Programmer.
std::filesystem::path user_state_folder();
std::filesystem::path user_cache_folder();
std::filesystem::path user_data_folder();
