#include "target_tiles.h"

#include <QByteArray>

std::vector<QImage> cut_target_tiles(const picture_strip& strip)
{
    std::vector<QImage> tiles;
    if (strip.tiles == 0)
        return tiles;
    QImage image = QImage::fromData(
        QByteArray::fromRawData(strip.png.data(), static_cast<qsizetype>(strip.png.size())), "PNG");
    // With alpha, the area a tile takes from beyond the strip is transparent: an empty tile.
    if (!image.isNull() && image.format() != QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32);
    if (image.isNull())
        return tiles;
    for (int i = 0; i < strip.tiles; ++i) {
        QImage tile = image.copy(0, 100 * i, 299, 99);
        if (tile.isNull())
            return {};
        tiles.push_back(std::move(tile));
    }
    return tiles;
}
