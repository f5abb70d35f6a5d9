// Import and export through a scripted picker: the file's checks, the merge and the round trip.
#include <sys/stat.h>

#include <QFile>
#include <QSignalSpy>

#include "host_fixtures.h"
#include "hosts/host_documents.h"
#include "library_fixture.h"

namespace koc {
namespace {

using platform::FilePickOutcome;
using test::LibraryTest;
using test::ScriptedFilePicker;
using test::settle;

// Import and export end in a file picker that answers later, so the tests script that answer. They
// set outcome and path on the picker, start the operation and let settle() deliver the answer
// before reading lastError() or the rows. The picker also records each request, which lets a test
// check what was asked for.
class HostFilesTest : public LibraryTest {
protected:
    void SetUp() override {
        // The base set-up goes first because a HostLibrary reads its stored list while it is
        // constructed.
        LibraryTest::SetUp();
        picker_ = std::make_shared<ScriptedFilePicker>();
        library_ = std::make_unique<HostLibrary>();
        library_->setFilePicker(picker_);
    }

    QString fileIn(const QString& name) const { return home_.path() + "/" + name; }

    // An ASSERT here leaves only this helper, not the calling test. The QFile closes on return, so
    // the bytes are on disk before an import starts.
    void writeFile(const QString& path, const QByteArray& bytes) const {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    void pickAndImport(const QString& path) {
        picker_->outcome = FilePickOutcome::Chosen;
        picker_->path = path;
        library_->importFromFile();
        settle();
    }

    void pickAndExport(const QString& path) {
        picker_->outcome = FilePickOutcome::Chosen;
        picker_->path = path;
        library_->exportToFile();
        settle();
    }

    // Shared with the library, so a test can change the answer between calls and the picker
    // outlives a library that is reset.
    std::shared_ptr<ScriptedFilePicker> picker_;
    // Held by pointer so that a test can destroy it while a pick is still open.
    std::unique_ptr<HostLibrary> library_;
};

TEST_F(HostFilesTest, ExportedHostsComeBackInOrderWithNewIds) {
    for (const HostProfile& host : test::numberedHosts(5)) {
        ASSERT_TRUE(library_->saveHost("", host.name, host.protocol, host.address, QString::number(host.port)));
    }
    // A second protocol and port, so that a round trip which fell back to one default for all rows
    // would fail.
    ASSERT_TRUE(library_->saveHost("", "Mac", "macos", "mac.local", "5900"));
    const QList<HostProfile> before = library_->profiles();
    const QString path = fileIn("saved.ko-hosts.json");
    pickAndExport(path);
    EXPECT_TRUE(library_->lastError().isEmpty());
    ASSERT_TRUE(picker_->requests.last().save);
    EXPECT_EQ(picker_->requests.last().proposedName, "hosts.ko-hosts.json");
    EXPECT_EQ(picker_->requests.last().filterText, QString::fromUtf8("萨维主机列表 (*.ko-hosts.json)"));

    // Walks the copy, since profiles() shrinks with each removal.
    for (const HostProfile& host : before) ASSERT_TRUE(library_->removeHost(host.id));
    // Recording starts after the removals, so the log holds only what the import emits.
    QStringList* log = test::recordSignals(*library_);
    pickAndImport(path);
    EXPECT_FALSE(picker_->requests.last().save);
    ASSERT_EQ(library_->count(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const HostProfile& row = library_->profiles()[i];
        EXPECT_EQ(row.name, before[i].name);
        EXPECT_EQ(row.address, before[i].address);
        EXPECT_EQ(row.protocol, before[i].protocol);
        EXPECT_EQ(row.port, before[i].port);
        EXPECT_NE(row.id, before[i].id);
        EXPECT_TRUE(isStoredHostId(row.id));
    }
    // One reset, one count change, then one report per added host in file order.
    QStringList expected{"reset", "count"};
    // With six hosts the log has eight entries: reset, count and six upserts.
    for (const HostProfile& host : before) expected << "upserted:" + host.name;
    EXPECT_EQ(*log, expected);
    // The new ids must be in the store too, not just in memory.
    EXPECT_EQ(parseStoredHostDocument(storedText()).rows, library_->profiles());

    // The same file again adds nothing.
    pickAndImport(path);
    EXPECT_EQ(library_->lastError(), "import_no_new");
}

// An empty list is a valid file: its import ends with import_no_new, not with file_invalid.
TEST_F(HostFilesTest, EmptyLibraryExportsAnEmptyListThatImportsNothing) {
    const QString path = fileIn("empty.ko-hosts.json");
    pickAndExport(path);
    EXPECT_TRUE(library_->lastError().isEmpty());
    pickAndImport(path);
    EXPECT_EQ(library_->lastError(), "import_no_new");
}

TEST_F(HostFilesTest, TheChosenFileIsCheckedBeforeItIsParsed) {
    const QByteArray valid = test::hostListFile(test::hostObject("n", "h"));
    writeFile(fileIn("hosts.json"), valid);
    writeFile(fileIn("UPPER.KO-HOSTS.JSON"), valid);
    QByteArray large = valid;
    // Blanks after the JSON bring the file to exactly kMaxDocumentBytes, which is still accepted.
    // One more blank puts the next file over the limit, so size is the only difference between the
    // two.
    large.append(QByteArray(kMaxDocumentBytes - valid.size(), ' '));
    writeFile(fileIn("limit.ko-hosts.json"), large);
    writeFile(fileIn("over.ko-hosts.json"), large + ' ');
    // A blocking open of a FIFO without a writer would hang the test, so the file's kind has to be
    // found out without one.
    ASSERT_EQ(::mkfifo(fileIn("fifo.ko-hosts.json").toLocal8Bit().constData(), 0600), 0);
    QDir().mkpath(fileIn("folder.ko-hosts.json"));

    // The order counts, as all cases share one library. The limit file adds the host, so UPPER,
    // with the same host, reports import_no_new; that also shows the suffix is matched without
    // regard to case. The content of hosts.json is valid, so its name alone gets it refused.
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"hosts.json", "file_invalid"},
        {"missing.ko-hosts.json", "file_read_failed"},
        {"over.ko-hosts.json", "file_read_failed"},
        {"fifo.ko-hosts.json", "file_read_failed"},
        {"folder.ko-hosts.json", "file_read_failed"},
        {"limit.ko-hosts.json", ""},
        {"UPPER.KO-HOSTS.JSON", "import_no_new"},
    };
    for (const auto& c : cases) {
        pickAndImport(fileIn(c.name));
        EXPECT_EQ(library_->lastError(), c.error) << c.name;
    }
    EXPECT_EQ(library_->count(), 1);
}

TEST_F(HostFilesTest, AFileThatWouldPassFourHundredRowsAddsNothing) {
    const QList<HostProfile> saved = test::numberedHosts(399);
    // Stored before a second library is built, because library_ has already loaded the empty
    // store.
    writeStored(settingskey::kHostLibraryLocalProfiles, QString::fromUtf8(serializeStoredHostDocument(saved)));
    HostLibrary library;
    library.setFilePicker(picker_);
    const QString path = fileIn("two.ko-hosts.json");
    writeFile(path, serializeHostListFile(test::numberedHosts(2, 399)));
    picker_->outcome = FilePickOutcome::Chosen;
    picker_->path = path;
    library.importFromFile();
    settle();
    EXPECT_EQ(library.lastError(), "limit_reached");
    EXPECT_EQ(library.count(), 399);
}

TEST_F(HostFilesTest, CancelClearsTheErrorAndAFailedPickerIsReported) {
    // Leaves an error behind for the cancelled pick to clear.
    ASSERT_FALSE(library_->saveHost("", "", "kop", "h", "1"));
    picker_->outcome = FilePickOutcome::Cancelled;
    library_->importFromFile();
    EXPECT_EQ(library_->lastError(), "invalid_name");  // still open: nothing happened yet
    settle();
    EXPECT_TRUE(library_->lastError().isEmpty());
    picker_->outcome = FilePickOutcome::Failed;
    library_->exportToFile();
    settle();
    EXPECT_EQ(library_->lastError(), "file_picker_failed");
    picker_->outcome = FilePickOutcome::Cancelled;
    library_->exportToFile();
    settle();
    EXPECT_TRUE(library_->lastError().isEmpty());
}

TEST_F(HostFilesTest, AFailedWriteIsReportedAndLeavesWhatHadTheName) {
    ASSERT_TRUE(library_->saveHost("", "A", "kop", "a.local", "8888"));
    pickAndExport(fileIn("no-such-folder/hosts.ko-hosts.json"));
    EXPECT_EQ(library_->lastError(), "file_write_failed");

    // A folder that is not empty holds the chosen name. The export must fail without removing it,
    // and the inner folder shows that it survived.
    const QString folder = fileIn("taken.ko-hosts.json");
    QDir().mkpath(folder + "/inside");
    pickAndExport(folder);
    EXPECT_EQ(library_->lastError(), "file_write_failed");
    EXPECT_TRUE(QFileInfo(folder + "/inside").isDir());
}

TEST_F(HostFilesTest, ALibraryGoneBeforeThePickerAnswersIsLeftAlone) {
    picker_->outcome = FilePickOutcome::Chosen;
    picker_->path = fileIn("x.ko-hosts.json");
    library_->exportToFile();
    // The library goes away between the request and its answer. The late answer must neither use
    // it nor write the file.
    library_.reset();
    settle();
    EXPECT_FALSE(QFile::exists(fileIn("x.ko-hosts.json")));
}

}  // namespace
}  // namespace koc
