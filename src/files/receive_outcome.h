#pragma once
// What a finished receive amounts to: which of the staged records reached the user, whether
// the device confirmed them, the word that tells the user, and which received path serves
// which entry of the virtual clipboard. The outcome follows publication: a receive counts as
// done only when its files were handed on; otherwise it failed (or was cancelled) and nothing
// claims that files were kept. Pure functions; any thread (the owner calls them on its GUI
// thread).

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

#include "files/file_channel.h"
#include "files/offer_readers.h"

namespace koc {

struct ReceiveFacts {
    int result = 0;  // the worker's result
    const std::vector<ReceivedFile>* files = nullptr;
    int remoteFileCount = 0;
    bool tree = false;
    bool itemsMode = false;
    bool treePartial = false;
    int limitRefusals = 0;  // files the receive limits turned away
    bool cancelled = false;
    int fileRowCount = 0;       // the receive's "file" task rows
    bool onlyTreeItem = false;  // the receive's one item is the tree
};

struct ReceiveOutcome {
    int fileCount = 0;  // file records (not folders)
    bool treeDelivered = false;
    bool complete = false;
    bool confirmed = false;
    bool emptyTree = false;
    bool success = false;
    QString topFolder;  // the published root folder of a tree
    QStringList urls;   // what a clipboard of plain file URLs would hold
};

ReceiveOutcome judgeReceive(const ReceiveFacts& facts);

// The receive may be handed to the clipboard: it succeeded, the device confirmed it, and
// every record is there.
bool mayPublish(const ReceiveFacts& facts, const ReceiveOutcome& outcome);

// The receive phase shown afterwards (2 done, 3 failed, 4 cancelled) and its word.
int receivePhaseAfter(const ReceiveFacts& facts, const ReceiveOutcome& outcome, bool published);
QString receiveMessageAfter(const ReceiveFacts& facts, const ReceiveOutcome& outcome, bool published);

// The received path for each entry, in entry order, matched as a paste target will read
// them: a flat file by its id (`ids`, the offer's, in the order of the entries' files) and
// size, whatever name the device announced it under; a tree record by its source path, the
// top folder of a directory-mode tree by the root record, and, outside items mode, a folder
// that arrived empty by its place below the root. `allMatched` tells whether every entry got
// a path.
QStringList matchReceivedToEntries(const QList<VirtualFileEntry>& entries, const QStringList& ids,
                                   const std::vector<ReceivedFile>& files, bool tree, bool itemsMode, bool* allMatched);

}  // namespace koc
