#pragma once
// Every wait of file transfer in one record: the values the device protocol expects by
// default; tests shorten them to run the time-outs in seconds.

namespace koc {

struct FileTimeouts {
    int authMs = 8000;            // FILEAUTH_OK
    int dataReadyMs = 500;        // CLIPFILE_DATA_READY after CLIPFILE_ADD
    int ackMs = 300'000;          // CLIPFILE_ACK after CLIPFILE_END
    int treePrepareMs = 5000;     // first CLIPFILE_TREE_PREPARED
    int treePendingMs = 130'000;  // second one, while the device's user chooses a folder
    int batchReadyMs = 3000;      // CLIPFILE_BATCH_READY
    int dirAckMs = 10'000;        // CLIPFILE_DIR_ACK
    int batchDoneMs = 10'000;     // CLIPFILE_BATCH_DONE
    int sendStallMs = 30'000;     // a line or frame that makes no progress this long fails (-2)
    int cancelSendMs = 500;       // cancel's abort lines; past this the connection is shut down
    int publishWaitMs = 180'000;  // paste phase 2: the device's confirmation on the control session
    int receiveIdleMs = 120'000;  // a pull's end (CLIPFILE_RDONE), counted from the last new file bytes
    int offerRequestMs = 135'000;   // a paste target's first read of an offer until its receive starts
    int offerTransferMs = 135'000;  // a started receive, counted from its last new bytes
};

}  // namespace koc
