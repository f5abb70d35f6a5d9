// The library on a private settings store: load, the changes, their signals and the guarded write.
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

#include "host_fixtures.h"
#include "hosts/host_documents.h"
#include "library_fixture.h"

namespace koc {
namespace {

using test::LibraryTest;

// An absent list counts as an empty, writable one, not as corrupt. The first save then has to
// store exactly the text that the serializer gives for the rows in memory, because later changes
// compare the stored text with what the library last knew.
TEST_F(LibraryTest, EmptyStoreGivesWritableLibraryAndFirstSaveWritesOneHost) {
    HostLibrary library;
    EXPECT_TRUE(library.storageWritable());
    EXPECT_EQ(library.count(), 0);
    // Blanks around every field are dropped and the protocol is put in lower case, so " KOP " is
    // kept as "kop" and " 8888 " as the number 8888.
    ASSERT_TRUE(library.saveHost("", "  Office ", " KOP ", " 10.0.0.2 ", " 8888 "));
    ASSERT_EQ(library.count(), 1);
    const HostProfile& row = library.profiles().first();
    EXPECT_EQ(row.name, "Office");
    EXPECT_EQ(row.protocol, "kop");
    EXPECT_EQ(row.address, "10.0.0.2");
    EXPECT_EQ(row.port, 8888);
    EXPECT_TRUE(isStoredHostId(row.id));
    EXPECT_EQ(storedText(), QString::fromUtf8(serializeStoredHostDocument(library.profiles())));
    EXPECT_TRUE(library.lastError().isEmpty());
}

TEST_F(LibraryTest, BrokenStoredListIsNeverOverwritten) {
    // The JSON is well formed. The id "office" is what makes it corrupt, since the same builder
    // with UUID ids gives a list that loads.
    const QString broken = test::storedDocument(test::storedHost("office", "pc"));
    writeStored(settingskey::kHostLibraryLocalProfiles, broken);
    HostLibrary library;
    EXPECT_EQ(library.lastError(), "storage_corrupt");
    EXPECT_FALSE(library.storageWritable());
    EXPECT_EQ(library.count(), 0);
    EXPECT_FALSE(library.saveHost("", "n", "kop", "h", "1"));
    // Loading reports storage_corrupt; a change tried afterwards reports storage_unavailable
    // instead.
    EXPECT_EQ(library.lastError(), "storage_unavailable");
    EXPECT_FALSE(library.importHosts(test::hostListFile(test::hostObject("n", "h"))));
    // Refused within the call, before any picker is needed, so there is nothing to wait for.
    library.exportToFile();
    EXPECT_EQ(library.lastError(), "storage_unavailable");
    EXPECT_EQ(storedText(), broken);
}

TEST_F(LibraryTest, HandEditedLineWithBareCommasReadsAsCorruptAndStaysAsTyped) {
    // The value is a valid empty list as JSON. Written bare into the settings file it does not
    // come back as that text, and the library must treat this as corrupt rather than as an empty
    // store it may overwrite.
    const QByteArray line = "localProfiles={\"schemaVersion\":1,\"hosts\":[]}\n";
    {
        // Written straight to the file, so that the line gets there without any quoting.
        QFile file(storePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[hostLibrary]\n" + line);
    }
    HostLibrary library;
    EXPECT_EQ(library.lastError(), "storage_corrupt");
    EXPECT_FALSE(library.saveHost("", "n", "kop", "h", "1"));
    // Reads the raw bytes, as a value read through the settings would not show whether the line
    // itself was kept.
    QFile file(storePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(line));
}

TEST_F(LibraryTest, SaveHostChecksThePortTextFirstThenTheFields) {
    HostLibrary library;
    // The port is checked in two stages. Text that is no number, such as "88a" or "", fails before
    // the empty name is noticed. "0" is a number, so the name is checked first and the range after
    // it: with an empty name the error is invalid_name, with "n" it is invalid_port.
    const struct {
        const char* name;
        const char* address;
        const char* port;
        const char* error;
    } cases[] = {
        {"", "h", "88a", "invalid_port"},
        {"", "h", "", "invalid_port"},
        {"", "h", "0", "invalid_name"},
        {"n", "h", "0", "invalid_port"},
        {"n", "h", "65536", "invalid_port"},
        {"n", "a b", "1", "invalid_address"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(library.saveHost("", c.name, "kop", c.address, c.port)) << c.port;
        EXPECT_EQ(library.lastError(), c.error) << c.name << "/" << c.port;
    }
    EXPECT_FALSE(library.saveHost("", "n", "telnet", "h", "1"));
    EXPECT_EQ(library.lastError(), "invalid_protocol");
    // None of the refused saves may have touched the store.
    EXPECT_TRUE(storedText().isEmpty());
}

TEST_F(LibraryTest, UpdatesKeepPlaceAndIdAndDuplicatesAreRefused) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "A", "kop", "a.local", "8888"));
    ASSERT_TRUE(library.saveHost("", "B", "kop", "b.local", "8888"));
    const QString idA = library.profiles()[0].id;

    // Protocol, address and port together make a duplicate; the name does not count. " A.LOCAL "
    // is trimmed and compared without case, so it matches a.local. The next two saves each differ
    // in one part and are accepted.
    EXPECT_FALSE(library.saveHost("", "Copy", "kop", " A.LOCAL ", "8888"));
    EXPECT_EQ(library.lastError(), "duplicate");
    EXPECT_TRUE(library.saveHost("", "Other port", "kop", "a.local", "9999"));
    EXPECT_TRUE(library.saveHost("", "Other protocol", "rdp", "a.local", "8888"));

    // The spies start after the four rows are in, so they count updates only.
    QSignalSpy upserted(&library, &HostLibrary::hostProfileUpserted);
    QSignalSpy counted(&library, &HostLibrary::countChanged);
    ASSERT_TRUE(library.saveHost(idA, "A renamed", "kop", "a.local", "8888"));
    EXPECT_EQ(library.profiles()[0].id, idA);
    EXPECT_EQ(library.profiles()[0].name, "A renamed");
    // An update replaces a row in place, so the count signal must stay silent.
    EXPECT_EQ(counted.count(), 0);
    // An update that changes nothing still stores and reports.
    ASSERT_TRUE(library.saveHost(idA, "A renamed", "kop", "a.local", "8888"));
    EXPECT_EQ(upserted.count(), 2);
    // Moving B onto A's endpoint is a duplicate; B onto its own endpoint is not.
    EXPECT_FALSE(library.saveHost(library.profiles()[1].id, "B", "kop", "a.local", "8888"));
    EXPECT_EQ(library.lastError(), "duplicate");
    // "B.local" matches only the row being updated, and that row is left out of the duplicate
    // check.
    EXPECT_TRUE(library.saveHost(library.profiles()[1].id, "B", "kop", "B.local", "8888"));

    // A well-formed id that no row has is an error; it does not turn into a new host.
    EXPECT_FALSE(library.saveHost("6b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b", "n", "kop", "n.local", "1"));
    EXPECT_EQ(library.lastError(), "not_found");
    // After the mix of accepted and refused saves, the store and the memory must still hold the
    // same rows.
    EXPECT_EQ(parseStoredHostDocument(storedText()).rows, library.profiles());
}

TEST_F(LibraryTest, FourHundredRowsLoadAndOnlyUpdatesFitThen) {
    const QList<HostProfile> rows = test::numberedHosts(400);
    // 400 rows are exactly the limit, so the list still loads whole.
    writeStored(settingskey::kHostLibraryLocalProfiles, QString::fromUtf8(serializeStoredHostDocument(rows)));
    HostLibrary library;
    ASSERT_EQ(library.count(), 400);
    EXPECT_FALSE(library.saveHost("", "One more", "kop", "extra.local", "1"));
    EXPECT_EQ(library.lastError(), "limit_reached");
    EXPECT_FALSE(library.importLastConnection());
    // An update adds no row, so it passes even when the library is full.
    EXPECT_TRUE(library.saveHost(rows[399].id, "Last", "kop", "last.local", "1"));
}

TEST_F(LibraryTest, StoredIdsStayExactlyAsWritten) {
    // Braces and capitals are accepted in a stored id, but ids are compared as plain text. The
    // same UUID in lower case without braces therefore finds nothing, neither in hostById() nor in
    // removeHost().
    const QByteArray id = "{0B5C6D1E-2F30-4A41-8B52-C6D7E8F90A1B}";
    writeStored(settingskey::kHostLibraryLocalProfiles, test::storedDocument(test::storedHost(id, "pc") + "," +
                                                                             test::storedHost("1b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b", "pc2")));
    HostLibrary library;
    ASSERT_EQ(library.count(), 2);
    EXPECT_FALSE(library.hostById("0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b").value("valid").toBool());
    const QVariantMap found = library.hostById(id);
    EXPECT_TRUE(found.value("valid").toBool());
    EXPECT_EQ(found.value("hostId").toString(), id);
    EXPECT_EQ(found.value("port").toInt(), 8888);
    // An id that is not found gives a map with "valid" alone, so callers must check it before
    // reading other keys.
    EXPECT_EQ(library.hostById(""), (QVariantMap{{"valid", false}}));

    ASSERT_TRUE(library.saveHost(id, "Renamed", "kop", "pc", "8888"));
    // Saving a row writes the list again, and the id must not be normalised on the way.
    EXPECT_TRUE(storedText().contains(id));
    EXPECT_FALSE(library.removeHost("0b5c6d1e-2f30-4a41-8b52-c6d7e8f90a1b"));
    EXPECT_EQ(library.lastError(), "not_found");
    QSignalSpy deleted(&library, &HostLibrary::hostProfileDeleted);
    ASSERT_TRUE(library.removeHost(id));
    EXPECT_EQ(deleted.takeFirst().at(0).toString(), id);
    ASSERT_TRUE(library.removeHost(library.profiles()[0].id));
    // Removing the last host stores an empty list, not an empty text. The keys are in alphabetical
    // order because QJsonObject sorts them.
    EXPECT_EQ(storedText(), "{\"hosts\":[],\"schemaVersion\":1}");
    EXPECT_TRUE(library.storageWritable());
}

TEST_F(LibraryTest, ModelOffersTheSixRoles) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "Mac", "macos", "mac.local", "5900"));
    ASSERT_TRUE(library.saveHost("", "PC", "kop", "pc.local", "8888"));
    EXPECT_EQ(library.roleNames().size(), 6);
    // Qt::UserRole is 256, so the six roles run from 257 to 262. Moving one changes the numbers
    // checked here.
    EXPECT_EQ(library.roleNames().value(257), "hostId");
    EXPECT_EQ(library.roleNames().value(262), "canConnect");
    EXPECT_EQ(library.rowCount(), 2);
    // A row has no children, as a flat list model must report.
    EXPECT_EQ(library.rowCount(library.index(0)), 0);
    EXPECT_FALSE(library.data(library.index(0), HostLibrary::CanConnectRole).toBool());
    EXPECT_TRUE(library.data(library.index(1), HostLibrary::CanConnectRole).toBool());
    EXPECT_EQ(library.data(library.index(0), HostLibrary::PortRole).toInt(), 5900);
    // A role outside the six and a row past the end both give an invalid QVariant, not a default
    // value.
    EXPECT_FALSE(library.data(library.index(0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(library.data(library.index(2), HostLibrary::NameRole).isValid());
}

TEST_F(LibraryTest, LastConnectionIsReadOneWayForTheTestAndTheTakeOver) {
    {
        // Runs before any last connection is stored, so it covers the missing values.
        HostLibrary library;
        EXPECT_FALSE(library.recentConnectionAvailable());
        EXPECT_FALSE(library.importLastConnection());
        EXPECT_EQ(library.lastError(), "no_recent_connection");
    }
    const struct {
        const char* label;
        QString host;
        QString port;
        bool usable;
    } cases[] = {
        {"plain", "192.168.1.20", "8888", true},
        {"blanks around both", " 192.168.1.20 ", " 8888 ", true},
        {"ideographic space after the port", "192.168.1.20", QString("8888") + QChar(0x3000), true},
        {"port not a number", "192.168.1.20", "88x", false},
        {"port 0", "192.168.1.20", "0", false},
        {"host with a blank inside", "192.168 .1.20", "8888", false},
    };
    for (const auto& c : cases) {
        writeStored(settingskey::kConnectionLastHost, c.host);
        writeStored(settingskey::kConnectionLastPort, c.port);
        // Empties the list for each case; otherwise the host imported by an earlier case would
        // make the next import a duplicate.
        writeStored(settingskey::kHostLibraryLocalProfiles, QString());
        HostLibrary library;
        // The test for availability and the import must agree on every case, or an offered import
        // could fail on the same stored values.
        EXPECT_EQ(library.recentConnectionAvailable(), c.usable) << c.label;
        EXPECT_EQ(library.importLastConnection(), c.usable) << c.label;
        if (c.usable) {
            // The last connection has no name of its own, so its trimmed address serves as one.
            EXPECT_EQ(library.profiles()[0].name, "192.168.1.20") << c.label;
            EXPECT_EQ(library.profiles()[0].port, 8888) << c.label;
            EXPECT_FALSE(library.importLastConnection());
            EXPECT_EQ(library.lastError(), "duplicate") << c.label;
        } else {
            EXPECT_EQ(library.lastError(), "no_recent_connection") << c.label;
        }
    }
}

TEST_F(LibraryTest, AnotherLayoutOfTheSameListCountsAsChangedOnce) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "A", "kop", "a.local", "8888"));
    const HostProfile a = library.profiles()[0];
    // The same rows as indented JSON: the data is equal, but the text is not. The stored text
    // itself is compared, so this counts as a change made elsewhere.
    writeStored(settingskey::kHostLibraryLocalProfiles,
                QString::fromUtf8(QJsonDocument::fromJson(storedText().toUtf8()).toJson(QJsonDocument::Indented)));
    QStringList* log = test::recordSignals(library);
    EXPECT_FALSE(library.saveHost("", "B", "kop", "b.local", "8888"));
    EXPECT_EQ(library.lastError(), "changed_refresh");
    EXPECT_EQ(library.profiles(), QList<HostProfile>{a});
    // The refused save reloads the list and then reports the error. The count stays at 1, so no
    // "count" entry appears.
    EXPECT_EQ(*log, (QStringList{"reset", "error:changed_refresh"}));
    // The reload took over the new text, so the same save now finds the store as expected and goes
    // through.
    EXPECT_TRUE(library.saveHost("", "B", "kop", "b.local", "8888"));
    EXPECT_EQ(library.count(), 2);
}

TEST_F(LibraryTest, ReloadThatFindsABrokenListLeavesTheLibraryEmptyAndReadOnly) {
    HostLibrary library;
    ASSERT_TRUE(library.saveHost("", "A", "kop", "a.local", "8888"));
    writeStored(settingskey::kHostLibraryLocalProfiles, QString("{broken"));
    QSignalSpy storage(&library, &HostLibrary::storageStatusChanged);
    QSignalSpy counted(&library, &HostLibrary::countChanged);
    // The save notices the changed text and reloads, but the new text does not parse. The error is
    // therefore storage_corrupt, not changed_refresh, and the row held in memory is dropped.
    EXPECT_FALSE(library.saveHost("", "B", "kop", "b.local", "8888"));
    EXPECT_EQ(library.lastError(), "storage_corrupt");
    EXPECT_EQ(library.count(), 0);
    EXPECT_FALSE(library.storageWritable());
    // One signal each: the store goes from writable to read-only and the count from 1 to 0.
    EXPECT_EQ(storage.count(), 1);
    EXPECT_EQ(counted.count(), 1);
    EXPECT_EQ(storedText(), "{broken");
}

TEST(HostLibraryWithoutStore, EveryChangeReportsStorageUnavailable) {
    test::ScopedTempHome home;
    // No folder can be made under /proc, so this call fails and leaves the settings without a
    // store.
    ASSERT_FALSE(importLegacySettings("/proc/koc-no-such-folder/config.ini", {}));
    ASSERT_FALSE(appSettingsAvailable());
    HostLibrary library;
    EXPECT_FALSE(library.storageWritable());
    EXPECT_EQ(library.lastError(), "storage_unavailable");
    EXPECT_FALSE(library.recentConnectionAvailable());
    // Clears the error left by construction, so that the next one must come from removeHost().
    library.clearError();
    EXPECT_FALSE(library.removeHost("x"));
    EXPECT_EQ(library.lastError(), "storage_unavailable");
    // Without a store the export gives no bytes at all, whereas an empty but usable library
    // exports a valid empty list.
    EXPECT_TRUE(library.exportDocument().isEmpty());
}

}  // namespace
}  // namespace koc
