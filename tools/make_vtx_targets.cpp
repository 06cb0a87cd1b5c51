// Draws the default target picture strip: one 300 x 100 band per target of a VTX target header,
// in the header's order, with the target's name. Usage: make_vtx_targets HEADER OUT.png
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <fstream>
#include <iostream>
#include <sstream>

#include "parse_file.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_vtx_targets HEADER OUT.png\n";
        return 2;
    }
    QGuiApplication app(argc, argv);
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ordered_map<vtx_target> targets;
    // An unreadable file, a header that does not parse and a header with no targets all end here.
    if (!in || !read_vtx_header(text.str(), targets) || targets.empty()) {
        std::cerr << "no targets in " << argv[1] << "\n";
        return 1;
    }
    // Each target gets a 100-pixel band, so 3 targets make a 300 x 300 picture. The transparent
    // fill leaves the gaps around each box clear.
    QImage strip(300, 100 * static_cast<int>(targets.size()), QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font("DejaVu Sans");
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    int band = 0;
    for (const auto& [name, target] : targets) {
        // The box is inset 4 pixels in its band, which leaves a gap between neighbouring boxes.
        const QRect box(4, 100 * band + 4, 291, 91);
        p.setPen(Qt::NoPen);
        // The hue steps 47 degrees per band and wraps: band 8 gives 376 % 360 = 16.
        p.setBrush(QColor::fromHsv((band * 47) % 360, 150, 200));
        p.drawRoundedRect(box, 12, 12);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter,
                   QString::fromStdString(name).toUpper().replace('_', ' ') +
                       QString("\nID 0x%1").arg(QString::number(target.id, 16).toUpper()));
        ++band;
    }
    // Painting is ended before the picture is saved.
    p.end();
    return strip.save(argv[2], "PNG") ? 0 : 1;
}
