#pragma once
#include <filesystem>

// Extracts every entry of the ZIP file `archive` into the folder `dest`, keeping folder paths
// and replacing files of the same name. Refuses the whole archive, writing nothing, when any
// entry would land outside `dest` (a ".." component, an absolute path, a link that points out).
// Returns false on any failure: missing file, not a ZIP, unsafe or unreadable entry.
bool extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);
