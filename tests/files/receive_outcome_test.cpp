// What a finished receive amounts to, and which received path serves which clipboard entry.
#include "files/receive_outcome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

namespace koc {
namespace {

// The parameters are not in the order of the fields: size comes before path here but after
// relativePath in ReceivedFile. The last field, false, marks a file.
ReceivedFile file(const std::string& id, const std::string& name, std::uint64_t size, const std::string& path,
                  const std::string& relativePath = {}) {
    return ReceivedFile{id, name, path, relativePath, size, false};
}
ReceivedFile folder(const std::string& path, const std::string& relativePath = {}) {
    return ReceivedFile{"b", "", path, relativePath, 0, true};
}

TEST(ReceiveOutcome, Table) {
    // The facts below hold only pointers to these lists, so the lists must live until the loop has
    // run.
    const std::vector<ReceivedFile> two = {file("1", "a", 1, "/c/a"), file("2", "b", 2, "/c/b")};
    const std::vector<ReceivedFile> three = {file("1", "a", 1, "/c/a"), file("2", "b", 2, "/c/b"),
                                             file("3", "c", 3, "/c/c")};
    const std::vector<ReceivedFile> none;
    const std::vector<ReceivedFile> emptyTree = {folder("/c/files/Album")};
    struct Row {
        const char* name;
        ReceiveFacts facts;
        bool published;
        bool mayPublish;
        int phase;
        const char* word;
    };
    // The numbers run result, device count, row count; how many arrived is the size of the list.
    // Everything else keeps the defaults of ReceiveFacts.
    const auto flat = [](const std::vector<ReceivedFile>* files, int result, int remote, int rows) {
        ReceiveFacts f;
        f.files = files;
        f.result = result;
        f.remoteFileCount = remote;
        f.fileRowCount = rows;
        return f;
    };
    ReceiveFacts cancelled = flat(&three, -5, 0, 3);
    cancelled.cancelled = true;
    ReceiveFacts cancelledLate = flat(&three, 0, 3, 3);  // all arrived, the cancel came first
    cancelledLate.cancelled = true;
    ReceiveFacts partialTree = flat(&two, 0, 2, 2);
    partialTree.tree = true;
    partialTree.treePartial = true;
    // Only a folder record came and the device counts 0 files: folders do not count as files, so 0
    // of 0 is a full delivery.
    ReceiveFacts empty = flat(&emptyTree, 0, 0, 0);
    empty.tree = true;
    empty.onlyTreeItem = true;
    ReceiveFacts emptyItems = empty;
    emptyItems.itemsMode = true;
    ReceiveFacts emptyUnconfirmed = empty;
    emptyUnconfirmed.result = -4;
    ReceiveFacts overLimits = flat(&none, 0, 2, 2);  // the device counts what it sent
    overLimits.limitRefusals = 2;
    // Here published is an input; mayPublish, phase and word are the expected answers. The first
    // two rows share their facts: with published true the phase is 2, with false 3. Two files of
    // three are partial when the device also counts two, but unconfirmed when it counts three. In
    // these rows 2 is done, 4 cancelled and 3 every other end.
    const Row rows[] = {
        {"all arrived and confirmed", flat(&three, 0, 3, 3), true, true, 2, "fileReceiveDone"},
        {"publication refused", flat(&three, 0, 3, 3), false, true, 3, "fileReceiveFailed"},
        {"two of three, device counts two", flat(&two, 0, 2, 3), false, false, 3, "fileReceivePartial"},
        {"two of three, device counts three", flat(&two, 0, 3, 3), false, false, 3, "fileReceiveUnconfirmed"},
        {"all arrived, no RDONE count", flat(&three, -4, 0, 3), false, false, 3, "fileReceiveUnconfirmed"},
        {"cancelled", cancelled, false, false, 4, "fileReceiveCancelled"},
        {"cancel is sticky", cancelledLate, false, false, 4, "fileReceiveCancelled"},
        {"tree published in part", partialTree, false, false, 3, "fileReceiveItemsPublishPartial"},
        {"empty tree", empty, true, true, 2, "fileReceiveDone"},
        {"empty tree, items", emptyItems, true, true, 2, "fileReceiveItemsDone"},
        {"empty tree, no end", emptyUnconfirmed, false, false, 3, "fileReceiveUnconfirmed"},
        {"nothing, link lost", flat(&none, -2, 0, 1), false, false, 3, "fileReceiveNetworkFailed"},
        {"nothing, device silent", flat(&none, -4, 0, 1), false, false, 3, "fileReceiveTimeout"},
        {"nothing, not authorised", flat(&none, -3, 0, 1), false, false, 3, "fileReceiveAuthFailed"},
        {"nothing, not sent", flat(&none, -1, 0, 1), false, false, 3, "fileReceiveFailed"},
        {"nothing, the receive limits refused every file", overLimits, false, false, 3, "fileLimitExceeded"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ReceiveOutcome o = judgeReceive(r.facts);
        EXPECT_EQ(mayPublish(r.facts, o), r.mayPublish);
        EXPECT_EQ(receivePhaseAfter(r.facts, o, r.published), r.phase);
        EXPECT_EQ(receiveMessageAfter(r.facts, o, r.published), r.word);
    }
}

TEST(ReceiveOutcome, UrlsAndTopFolder) {
    // x lies in folder a and so gets no url of its own; t and a are at the top and do. The record
    // without a relativePath is the folder that holds them, given as topFolder rather than as a
    // url.
    const std::vector<ReceivedFile> items = {file("1", "x", 1, "/c/files/a/x", "a/x"), file("2", "t", 1, "/c/files/t", "t"),
                                             folder("/c/files/a", "a"), folder("/c/files")};
    ReceiveFacts f;
    f.files = &items;
    f.tree = true;
    f.itemsMode = true;
    f.fileRowCount = 2;
    ReceiveOutcome o = judgeReceive(f);
    EXPECT_TRUE(o.treeDelivered);
    EXPECT_EQ(o.topFolder, "/c/files");
    EXPECT_EQ(o.urls, (QStringList{"/c/files/t", "/c/files/a"}));
    EXPECT_TRUE(o.complete);

    const std::vector<ReceivedFile> directory = {file("1", "x", 1, "/c/files/R/a/x", "a/x"), folder("/c/files/R")};
    // f is reused, so tree stays true. Without itemsMode the folder itself is what is handed over:
    // one url, equal to topFolder, and none for the file in it.
    f.files = &directory;
    f.itemsMode = false;
    f.fileRowCount = 1;
    o = judgeReceive(f);
    EXPECT_EQ(o.urls, QStringList{"/c/files/R"});
    EXPECT_EQ(o.topFolder, "/c/files/R");
}

TEST(ReceiveOutcome, EntriesMatchLikeAPasteTargetReadsThem) {
    // Flat: by the offer's id and the size, whatever name the device announced, each record to
    // one entry; an id's first record serves it.
    const QList<VirtualFileEntry> flatEntries = {{"a.txt", "", 3, false, 0}, {"b.bin", "", 5, false, 1},
                                                 {"c.txt", "", 4, false, 2}};
    const QStringList ids = {"7", "8", "9"};
    bool all = false;
    QStringList paths = matchReceivedToEntries(flatEntries, ids,
                                               {file("9", "b.bin", 4, "/f/b.bin"), file("8", "", 5, "/f/ko_file"),
                                                file("7", "c.txt", 3, "/f/c.txt"), file("7", "a.txt", 3, "/f/a.txt")},
                                               false, false, &all);
    EXPECT_TRUE(all);
    // Paths come in the order of the entries, not of arrival. Record 9 came first and fills the
    // last slot; of the two records with id 7 the earlier, /f/c.txt, is taken although the other
    // has the offered name.
    EXPECT_EQ(paths, (QStringList{"/f/c.txt", "/f/ko_file", "/f/b.bin"}));
    // A size other than the offer's, or an id it did not offer, serves nothing.
    paths = matchReceivedToEntries(flatEntries, ids,
                                   {file("7", "a.txt", 99, "/f/a.txt"), file("1", "b.bin", 5, "/f/b.bin"),
                                    file("9", "c.txt", 4, "/f/c.txt")},
                                   false, false, &all);
    EXPECT_FALSE(all);
    // 99 bytes do not fit the 3 offered, and id 1 is not in ids even though name and size fit
    // b.bin. A slot that fails stays empty, and the others are still filled.
    EXPECT_EQ(paths, (QStringList{"", "", "/f/c.txt"}));

    // Directory mode: the top folder by the root record, files by source path, a folder that
    // holds nothing by its place on disk.
    QTemporaryDir dir;
    const QString root = dir.filePath("Album");
    // This folder and a must really exist, as the records below name neither; only the root and
    // the file have records.
    ASSERT_TRUE(QDir().mkpath(root + "/empty"));
    ASSERT_TRUE(QDir().mkpath(root + "/a"));
    // Source paths use slashes and leave out Album, so the root's is empty. X.jpg here meets x.jpg
    // in the record: letter case is ignored, and the path returned is the record's.
    const QList<VirtualFileEntry> treeEntries = {{"Album", "", 0, true, -1},
                                                 {"Album\\a", "a", 0, true, -1},
                                                 {"Album\\empty", "empty", 0, true, -1},
                                                 {"Album\\a\\X.jpg", "a/X.jpg", 7, false, 3}};
    const std::vector<ReceivedFile> records = {file("1", "X.jpg", 7, (root + "/a/x.jpg").toStdString(), "a/x.jpg"),
                                               folder(root.toStdString())};
    paths = matchReceivedToEntries(treeEntries, {}, records, true, false, &all);
    EXPECT_TRUE(all);
    EXPECT_EQ(paths, (QStringList{root, root + "/a", root + "/empty", root + "/a/x.jpg"}));
    // A missing folder below the root leaves its entry unmatched.
    paths = matchReceivedToEntries(treeEntries + QList<VirtualFileEntry>{{"Album\\gone", "gone", 0, true, -1}}, {},
                                   records, true, false, &all);
    // gone has neither a record nor a folder on disk, and one unmatched entry is enough to make
    // all false.
    EXPECT_FALSE(all);
}

}  // namespace
}  // namespace koc
