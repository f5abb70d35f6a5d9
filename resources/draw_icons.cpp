// Draws the program's brand mark at build time: the brand image, the hicolor PNGs and a
// multi-size ICO, all from one vector drawing, so no binary artwork lives in the tree.
// Usage: koc_draw_icons <output folder>
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

// The mark on a square canvas of `size` pixels: a rounded tile in the accent blues holding
// a screen with a stand, and a bright arc over it for the remote link.
QImage drawMark(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 256, 256);
    tile.setColorAt(0.0, QColor("#3f8cf0"));
    tile.setColorAt(1.0, QColor("#1d4f9a"));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

    // Screen: white frame with a dark pane.
    p.setBrush(QColor("#f4f8ff"));
    p.drawRoundedRect(QRectF(44, 92, 168, 108), 14, 14);
    p.setBrush(QColor("#163661"));
    p.drawRoundedRect(QRectF(56, 104, 144, 84), 6, 6);
    // Stand.
    p.setBrush(QColor("#f4f8ff"));
    p.drawRoundedRect(QRectF(116, 200, 24, 18), 4, 4);
    p.drawRoundedRect(QRectF(88, 214, 80, 12), 6, 6);

    // Link arcs above the screen.
    QPen arc(QColor("#9fd4ff"), 14, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(76, 40, 104, 104), 40 * 16, 100 * 16);
    arc.setWidth(12);
    arc.setColor(QColor("#d7eeff"));
    p.setPen(arc);
    p.drawArc(QRectF(102, 66, 52, 52), 40 * 16, 100 * 16);

    // A cursor on the pane: the device is driven from here.
    QPainterPath cursor;
    cursor.moveTo(120, 124);
    cursor.lineTo(120, 176);
    cursor.lineTo(133, 163);
    cursor.lineTo(142, 182);
    cursor.lineTo(151, 178);
    cursor.lineTo(142, 159);
    cursor.lineTo(160, 159);
    cursor.closeSubpath();
    p.setPen(QPen(QColor("#163661"), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor("#ffffff"));
    p.drawPath(cursor);
    p.end();
    return image;
}

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "koc_draw_icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// ICO container with PNG-compressed entries (valid for every size since Windows Vista).
QByteArray ico(const std::vector<int>& sizes) {
    QByteArray header(6, '\0');
    qToLittleEndian<quint16>(1, header.data() + 2);                       // type: icon
    qToLittleEndian<quint16>(quint16(sizes.size()), header.data() + 4);   // image count
    QByteArray directory;
    QByteArray images;
    quint32 offset = quint32(6 + 16 * sizes.size());
    for (int size : sizes) {
        const QByteArray data = png(drawMark(size));
        QByteArray entry(16, '\0');
        entry[0] = char(size >= 256 ? 0 : size);   // width, 0 means 256
        entry[1] = char(size >= 256 ? 0 : size);   // height
        qToLittleEndian<quint16>(1, entry.data() + 4);    // colour planes
        qToLittleEndian<quint16>(32, entry.data() + 6);   // bits per pixel
        qToLittleEndian<quint32>(quint32(data.size()), entry.data() + 8);
        qToLittleEndian<quint32>(offset, entry.data() + 12);
        offset += quint32(data.size());
        directory += entry;
        images += data;
    }
    return header + directory + images;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: koc_draw_icons <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(out))
        return 1;
    const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
    bool ok = writeFile(out + "/ui_zavo.png", png(drawMark(256)));
    for (int size : sizes)
        ok = writeFile(QString("%1/kowinclient-%2.png").arg(out).arg(size), png(drawMark(size))) && ok;
    ok = writeFile(out + "/app.ico", ico(sizes)) && ok;
    return ok ? 0 : 1;
}
