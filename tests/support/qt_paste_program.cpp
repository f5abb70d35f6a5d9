// koc-qt-paste TARGET: a desktop program's paste of files. It asks the X clipboard for its
// URLs the way every Qt program does (QClipboard, which gives the owner 5 s to answer), then
// copies each local file or folder into TARGET. Exit 0 when every one was copied; 2 when the
// clipboard gave no local file; 3 when a copy failed. Prints one line per URL it got.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    QList<QUrl> urls;
    if (data) urls = data->urls();
    int copied = 0;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        std::printf("%s\n", url.toLocalFile().toLocal8Bit().constData());
        std::fflush(stdout);
        const std::filesystem::path from(url.toLocalFile().toStdString());
        std::error_code ec;
        std::filesystem::copy(from, std::filesystem::path(argv[1]) / from.filename(),
                              std::filesystem::copy_options::recursive, ec);
        if (ec) {
            std::fprintf(stderr, "copy failed: %s\n", ec.message().c_str());
            return 3;
        }
        ++copied;
    }
    return copied > 0 ? 0 : 2;
}
