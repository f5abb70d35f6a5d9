// The content of the two text tables: every key in both languages with matching
// placeholders, the texts other components rely on verbatim, and the version completion.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <set>

#include "files/offer_readers.h"
#include "locale/app_locale.h"
#include "locale/text_rows.h"
#include "locale_fixture.h"

namespace {

using koc::locale::TextRow;

std::vector<TextRow> everyRow() {
    std::vector<TextRow> rows;
    for (const auto area : koc::locale::allTextRows()) rows.insert(rows.end(), area.begin(), area.end());
    return rows;
}

// The placeholder numbers a text carries, e.g. {1, 2} for "%1 of %2 file(s)".
std::multiset<int> placeholders(const QString& text) {
    static const QRegularExpression re(QStringLiteral("%L?(\\d+)"));
    std::multiset<int> numbers;
    for (auto it = re.globalMatch(text); it.hasNext();) numbers.insert(it.next().captured(1).toInt());
    return numbers;
}

TEST(TextTables, EveryKeyIsWrittenOnceAsAnIdentifier) {
    // A second row of a key would silently replace the first text.
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z][A-Za-z0-9_-]*$"));
    QSet<QString> seen;
    for (const auto& row : everyRow()) {
        const QString key = QString::fromLatin1(row.key);
        EXPECT_TRUE(identifier.match(key).hasMatch()) << row.key;
        EXPECT_FALSE(seen.contains(key)) << "duplicate key " << row.key;
        seen.insert(key);
    }
}

TEST(TextTables, BothLanguagesCarryTheSamePlaceholdersAndLineBreaks) {
    for (const auto& row : everyRow()) {
        SCOPED_TRACE(row.key);
        const QString en = QString::fromUtf8(row.english);
        const QString zh = QString::fromUtf8(row.chinese);
        const auto numbers = placeholders(en);
        EXPECT_EQ(numbers, placeholders(zh));
        // arg() fills the lowest number first, so a gap (%1, %3) or a repeat would shift
        // every later argument into the wrong place.
        int expected = 1;
        for (int n : numbers) EXPECT_EQ(n, expected++) << qPrintable(en);
        EXPECT_LE(numbers.size(), 4u);
        EXPECT_EQ(en.contains('\n'), zh.contains('\n'));
    }
}

TEST(TextTables, OnlyTheReadyStatusIsEmpty) {
    for (const auto& row : everyRow()) {
        const bool deliberatelyEmpty = QLatin1String(row.key) == QLatin1String("updateStatusReady");
        EXPECT_EQ(*row.english == '\0', deliberatelyEmpty) << row.key;
        EXPECT_EQ(*row.chinese == '\0', deliberatelyEmpty) << row.key;
    }
}

// The client runs on a Linux desktop: no text names another system as the one it runs on.
TEST(TextTables, NoTextNamesWindowsAsThisSystem) {
    for (const auto& row : everyRow()) {
        EXPECT_FALSE(QString::fromUtf8(row.english).contains(QLatin1String("Windows"))) << row.key;
        EXPECT_FALSE(QString::fromUtf8(row.chinese).contains(QLatin1String("Windows"))) << row.key;
    }
}

class TextTablesLookup : public koc::test::LocaleHome {};

// Texts that the connection status, the file notices and the families depend on, exactly
// as the components that show them expect.
TEST_F(TextTablesLookup, QuotedTextsAreExact) {
    struct Case {
        const char* key;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"statusConnecting", "Connecting to %1…", "正在连接 %1…"},
        {"statusServerUnreachable",
         "Could not reach the server.\nCheck the LAN, port, and make sure the VavezozOS service is running.",
         "无法连接到服务端。\n请检查设备 IP、端口、局域网连通性，并确认瓦泽端萨维服务已启动。"},
        {"fileTreePublishedTo", "Published to server folder \"%1\"", "已发布到服务端「%1」"},
        {"fileActiveBatchCompact", "%1 + %2 more · %3 · %4%", "%1 及另外 %2 项 · %3 · %4%"},
        {"pageContent", " page content", "页面内容"},
        {"languageSwitch", "Switch to Chinese", "切换为 English"},
        {"screenShareRetrying", "Requesting screen sharing…", "正在请求屏幕共享…"},
        {"fileShellProgressCancel", "Cancelling file transfer...", "正在取消文件传输..."},
        {"hostError_storage_busy", "Another window is saving the host list. Please retry.",
         "另一个窗口正在保存主机列表，请稍后重试。"},
        {"fileTaskResult_publish-failed", "Could not save to destination", "无法保存到目标位置"},
        {"fileTaskResult_pasteRequested", "Paste requested", "已请求粘贴"},
        {"fileTaskResult_generic", "Finished", "已结束"},
        {"versionReason_versionMismatch", "The client and server versions differ.", "客户端与服务端版本不同。"},
        {"clipReason_timeout", "the remote end did not respond in time", "对端处理超时"},
        {"dualScreenReasonUnknown", "unexpected server response", "服务端返回未知原因"},
        {"receiveTargetNotConnected", "Connect and authenticate to the server first", "请先连接服务端并完成认证"},
        {"updateStatusReady", "", ""},
    };
    const AppLocale locale;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(locale.s(c.key, "en"), QString::fromUtf8(c.english));
        EXPECT_EQ(locale.s(c.key, "zh"), QString::fromUtf8(c.chinese));
    }
    // Two spellings of the same result word reach the task list; both must read the same.
    EXPECT_EQ(locale.s("fileTaskResult_session-ended", "zh"), locale.s("fileTaskResult_sessionEnded", "zh"));
    EXPECT_EQ(locale.s("fileTaskResult_session-ended", "en"), locale.s("fileTaskResult_sessionEnded", "en"));
}

// Words that components report and the user interface turns into keys: each must resolve,
// or the screen would show the bare key.
TEST_F(TextTablesLookup, ReportedWordsHaveTexts) {
    QStringList keys;
    // Every phase the transfer task list can hold, terminal ones included: a finished task
    // without a result is labelled by its phase.
    for (const char* phase : {"queued", "preparing", "transferring", "verifying", "staged", "publishing",
                              "waitingForClipboard", "pasteRequested", "manualPaste", "received", "failed",
                              "cancelled", "notStarted", "completed", "published", "interrupted", "unconfirmed",
                              "partial", "notSent"})
        keys << QStringLiteral("fileTaskPhase_") + QLatin1String(phase);
    // Message keys of the session controller's file notices and offer hint.
    keys << "fileReceiveAuthFailed" << "crossNetworkFilesUnsupported";
    // Every word a received file's row can fail with: a failure must not read as the generic
    // "Finished" that a result without its own text falls back to.
    for (int code = -22; code <= 1; ++code)
        for (const bool overLimits : {false, true})
            keys << QStringLiteral("fileTaskResult_") + koc::receiveFailureReason(code, overLimits);
    const AppLocale locale;
    for (const QString& key : keys) {
        for (const char* lang : {"en", "zh"}) {
            const QString text = locale.s(key, lang);
            EXPECT_NE(text, key) << lang;
            EXPECT_FALSE(text.isEmpty()) << qPrintable(key) << ' ' << lang;
        }
    }
}

TEST_F(TextTablesLookup, VersionTextsAreCompletedWithTheApplicationVersion) {
    struct Case {
        const char* version;
        const char* versionEn;
        const char* versionZh;
        const char* titleEn;
        const char* titleZh;
    };
    const Case cases[] = {
        {"1.6.1", "Version 1.6.1", "版本 1.6.1", "2. Version 1.6.1", "二、1.6.1 版本说明"},
        {"2.0.0-rc1", "Version 2.0.0-rc1", "版本 2.0.0-rc1", "2. Version 2.0.0-rc1", "二、2.0.0-rc1 版本说明"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        QCoreApplication::setApplicationVersion(QString::fromLatin1(c.version));
        const AppLocale locale;
        EXPECT_EQ(locale.s("aboutVersion", "en"), QString::fromUtf8(c.versionEn));
        EXPECT_EQ(locale.s("aboutVersion", "zh"), QString::fromUtf8(c.versionZh));
        EXPECT_EQ(locale.s("aboutSection2Title", "en"), QString::fromUtf8(c.titleEn));
        EXPECT_EQ(locale.s("aboutSection2Title", "zh"), QString::fromUtf8(c.titleZh));
    }
}

}  // namespace
