// The VTX target buttons' pictures, cut from the catalogue's picture strip where they are shown.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "parse_file.h"
#include "target_tiles.h"

namespace {

const QRgb band_colour[] = {qRgb(200, 10, 10), qRgb(10, 200, 10)};
const QRgb edge_colour = qRgb(1, 2, 3);

// `bands` bands of 100 rows (the last one `last_rows` high), each in its colour, with the band's
// last row and the 300th column in edge_colour: a tile must show neither. Without alpha, so the
// cut has to give the missing rows of a short band their transparency itself.
picture_strip strip_of(int bands, int last_rows, int tiles)
{
    QImage strip(300, 100 * (bands - 1) + last_rows, QImage::Format_RGB32);
    for (int y = 0; y < strip.height(); ++y)
        for (int x = 0; x < 300; ++x)
            strip.setPixel(x, y, (x == 299 || y % 100 == 99) ? edge_colour : band_colour[(y / 100) % 2]);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(strip.save(&buffer, "PNG"));
    return {png.toStdString(), strip.width(), strip.height(), tiles};
}

// The colours in a tile, with how many pixels each.
std::map<QRgb, int> colours(const QImage& tile)
{
    std::map<QRgb, int> out;
    for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x)
            ++out[tile.pixel(x, y)];
    return out;
}

}  // namespace

TEST(TargetTiles, Are299By99WithoutTheBandsEdgesAndEmptyBeyondTheStrip)
{
    const auto tiles = cut_target_tiles(strip_of(2, 50, 2));
    ASSERT_EQ(tiles.size(), 2u);
    for (const auto& t : tiles)
        EXPECT_EQ(t.size(), QSize(299, 99));
    const QRgb empty = 0;  // zero-valued: transparent black
    EXPECT_EQ(colours(tiles[0]), (std::map<QRgb, int>{{band_colour[0], 299 * 99}}));
    // The second band is cut short after 50 rows: the rest of its tile is empty.
    EXPECT_EQ(colours(tiles[1]), (std::map<QRgb, int>{{empty, 299 * 49}, {band_colour[1], 299 * 50}}));
    EXPECT_EQ(cut_target_tiles(strip_of(2, 100, 1)).size(), 1u) << "only the tiles the catalogue counted";
    EXPECT_TRUE(cut_target_tiles(strip_of(2, 100, 0)).empty());
}

TEST(TargetTiles, StripThatDoesNotDecodeGivesNoneSoTheButtonsShowNames)
{
    picture_strip strip = strip_of(2, 100, 2);
    strip.png.resize(strip.png.size() / 2);
    EXPECT_TRUE(cut_target_tiles(strip).empty());
}

TEST(TargetTiles, EveryBandOfTheShippedStripIsDrawn)
{
    parse p;
    const auto data = std::filesystem::path(std::getenv("TAVRIX_SOURCE_DIR")) / "data_folder";
    p.vtx_common_path = (data / "vtx_common").string();
    p.vtx_tragets_image_path = (data / "vtx_targets.png").string();
    ASSERT_EQ(p.parse_vtx_common(), 1);
    ASSERT_EQ(p.parse_vtx_tragets_image(static_cast<int>(p.vtx_info.size())), 1);
    const auto tiles = cut_target_tiles(p.vtx_target_strip);
    ASSERT_EQ(tiles.size(), 6u);
    for (const auto& tile : tiles) {
        EXPECT_EQ(tile.size(), QSize(299, 99));
        EXPECT_NE(tile.pixel(150, 50), 0u);
    }
}
