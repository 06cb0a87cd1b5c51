#pragma once
// The VTX target buttons' pictures, cut from the catalogue's picture strip where they are shown.
#include <QImage>
#include <vector>

#include "parse_file.h"

// One tile of 299 x 99 for each of the strip's tiles, tile i from band i (100 rows from row
// 100 i); what a tile takes from beyond the strip is transparent. None when the strip does not
// decode (its buttons then show the targets' names).
std::vector<QImage> cut_target_tiles(const picture_strip& strip);
