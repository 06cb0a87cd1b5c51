#pragma once
// What a bug report needs to know first: which program and on which system. The session log's
// first line gives both; front ends add their own parts (the window, its Qt version).
#include <initializer_list>
#include <string>

// "Tavrix Programmer 2.1.0"
std::string program_name_and_version();

// The operating system in its own words, with the kernel and machine where it tells them:
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64" (platform file).
std::string operating_system();

// "Program start: Tavrix Programmer 2.1.0, Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64"
// followed by ", " and each of `more` that is not empty (the front end's parts: "demo mode",
// "Qt 6.4.2").
std::string program_start_line(std::initializer_list<std::string> more = {});
