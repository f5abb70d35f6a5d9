// Cost of reading members of a typical control-message body with the strict reader, which
// re-validates the whole body on every lookup, against parsing it once into a Qt document.
// Prints nanoseconds per lookup and the ratio; never run as a test.
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"

namespace {

const std::string kBody =
    R"({"type":"SERVER_INFO","name":"Living room PC","version":"1.6.1","minClient":"1.4.0",)"
    R"("recommendedClient":"1.6.0","codec":"hevc","width":2560,"height":1440,"fps":60,)"
    R"("displays":[{"id":0,"w":2560,"h":1440},{"id":1,"w":1920,"h":1080}],"udp":true,"port":8889})";

template <class F>
double nsPerCall(int rounds, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / rounds;
}

}  // namespace

int main() {
    constexpr int kRounds = 200000;
    volatile std::int64_t sink = 0;
    const double strict = nsPerCall(kRounds, [&] {
        sink = sink + koc::jsonInt64(kBody, "width").value_or(0) + koc::jsonString(kBody, "codec")->size();
    }) / 2;
    const QByteArray bytes = QByteArray::fromStdString(kBody);
    const double document = nsPerCall(kRounds, [&] {
        const QJsonObject o = QJsonDocument::fromJson(bytes).object();
        sink = sink + o.value("width").toInteger() + o.value("codec").toString().size();
    }) / 2;
    std::printf("body %zu bytes\n", kBody.size());
    std::printf("strict reader : %8.0f ns per lookup (whole body validated each time)\n", strict);
    std::printf("QJsonDocument : %8.0f ns per lookup (one parse per two lookups)\n", document);
    std::printf("ratio strict/document: %.2f\n", strict / document);
    return 0;
}
