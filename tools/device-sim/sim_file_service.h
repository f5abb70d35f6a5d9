#pragma once
// The simulated device's file connections: a listener on a port of its own with the same
// pre-shared key as the control session, announced to the client by FILETOKEN (or, with port
// 0, the control port itself, see serveOnControl). It checks FILEAUTH, takes files (size and
// SHA-256 checked, hashing on a thread of its own so the reading thread keeps reading),
// answers the tree messages, and confirms a finished paste on the control session
// (CLIPFILE_READY after CLIPFILE_COMMIT, CLIPFILE_BATCH_CLIPBOARD_READY after a committed tree
// in items mode, and when asked CLIPFILE_BATCH_PUBLISHED before it).
//
// The other way: it offers files and trees on the control session (CLIPFILE_OFFER), and on
// the client's CLIPFILE_PULL pushes them on the pulling connection from a thread of its own
// (CLIPFILE_ADD, frames, CLIPFILE_END for each file; a tree between CLIPFILE_BATCH_BEGIN and
// CLIPFILE_BATCH_COMMIT with its folders; CLIPFILE_RDONE last), paced to a rate when asked.
// push() does the same on any file connection, for tests that drive the exchange themselves.
//
// Faults, set before or between connections: silence per step, a pending receive target,
// refusals, an error right after ADD, a reading thread that stops or reads slowly, a close in
// mid-file; for pushes also a rate, a stall or a close after some bytes, wrong hashes, extra
// bytes, and no or a wrong CLIPFILE_RDONE.
// Every public function is thread-safe; the handlers run on the file peers' threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device-sim/device_sim.h"

namespace koc::sim {

enum class FileStep { Auth, DataReady, Ack, TreePrepared, BatchReady, DirAck, BatchDone, ControlConfirm, ReceiveDone };

struct SimFileFaults {
    unsigned silentSteps = 0;  // bit per FileStep: steps left unanswered
    void silence(FileStep step) { silentSteps |= 1u << static_cast<unsigned>(step); }
    bool isSilent(FileStep step) const { return (silentSteps >> static_cast<unsigned>(step)) & 1u; }
    bool refuseAuth = false;          // ERROR instead of FILEAUTH_OK
    bool rejectFiles = false;         // CLIPFILE_DATA_READY "accepted":false
    bool errorAfterAdd = false;       // CLIPFILE_ERROR {"id","code":-7} instead of DATA_READY
    int ackErrorCode = 0;             // non-zero: CLIPFILE_ERROR with it instead of the ACK
    bool treePending = false;         // the first TREE_PREPARED says pending; the second follows
    int pendingDelayMs = 100;
    int treeCode = 0;                 // "code" of CLIPFILE_TREE_PREPARED
    bool publishItems = true;
    bool clipboardItems = true;
    // Not empty: after a committed tree the device also reports on the control session that it
    // published the tree (CLIPFILE_BATCH_PUBLISHED), ahead of its clipboard confirmation and
    // even while ControlConfirm is silent: "ok" as a success into /sim/received, any other
    // word as a failure with that error word.
    std::string publishResult;
    bool stopReadingAfterAdd = false;   // the reading thread stops after the first ADD until stop()
    std::uint64_t closeAfterBytes = 0;  // closes the connection once this many file bytes came
    std::uint64_t readBytesPerSecond = 0;  // 0: reads as fast as the client sends
};

// How the device pushes what a client pulls.
struct SimPushFaults {
    std::uint64_t bytesPerSecond = 0;     // 0: as fast as the link takes them
    std::uint64_t closeAfterBytes = 0;    // drops the connection after this many file bytes
    std::uint64_t stallAfterBytes = 0;    // sends nothing more after this many file bytes
    bool wrongHash = false;               // announces a hash the bytes do not have
    std::uint64_t extraBytes = 0;         // sends this many bytes past each file's size
    std::uint64_t overstatedBytes = 0;    // each CLIPFILE_ADD announces this many bytes more
    bool silentReceiveDone = false;       // no CLIPFILE_RDONE at the end
    int receiveDoneCountDelta = 0;        // added to the count CLIPFILE_RDONE reports
    int replyTimeoutMs = 5000;            // how long it waits for each answer of the client
};

// One file the device offers and pushes. `id` must be decimal digits: frames carry it as a
// number. `path` is its place in a tree (empty for a flat file).
struct SimPushFile {
    std::string id, name, path;
    std::vector<std::uint8_t> content;
    std::string sha256;  // of content; computed when empty
    std::optional<std::string> addName;  // the name its CLIPFILE_ADD gives instead of the offered one
};

struct SimPushTree {
    std::string batch = "tree1";
    std::string root = "Folder";
    bool itemsMode = false;
    std::vector<std::string> dirs;  // parents first
    std::vector<SimPushFile> files;
};

// What the device has copied: flat files, or a tree (whose files are also the offer's
// top-level list).
struct SimOffer {
    std::vector<SimPushFile> files;
    bool hasTree = false;
    SimPushTree tree;
};

// The CLIPFILE_OFFER body of `offer`.
std::string offerBody(const SimOffer& offer);

struct SimFileOptions {
    std::string token = "sim-file-token";
    bool keepContent = true;  // keep received bytes for tests; off for long runs
    SimFileFaults faults;
};

// One file as the device received it.
struct SimReceivedFile {
    std::string id, name, path, batch, announcedHash;
    std::uint64_t size = 0;      // announced
    std::uint64_t received = 0;  // bytes of frames that came
    std::string sha256;          // of the bytes that came (set at END)
    std::vector<std::uint8_t> content;
    bool acknowledged = false;
};

class SimFileService {
public:
    SimFileService(std::string pairingCode, SimFileOptions options);
    ~SimFileService();  // stop()
    SimFileService(const SimFileService&) = delete;
    SimFileService& operator=(const SimFileService&) = delete;

    [[nodiscard]] bool start();
    void stop();
    std::uint16_t port() const { return server_.port(); }
    std::string token() const { return options_.token; }

    void setFaults(const SimFileFaults& faults);
    // Sends FILETOKEN with this service's token and port on `control`, which then carries the
    // paste confirmations.
    void announce(const std::shared_ptr<SimPeer>& control);

    // The port-0 case: the control server `control` also takes file connections (those whose
    // first line is FILEAUTH). Before control.start().
    void serveOnControl(DeviceSim& control);
    // Sends FILETOKEN naming port 0: the client opens its file connections to the control port.
    void announceOnControlPort(const std::shared_ptr<SimPeer>& control);

    // What the device has copied: sent as CLIPFILE_OFFER on the announced control peer, and
    // pushed on the next CLIPFILE_PULL.
    void offer(const SimOffer& what);
    // A CLIPFILE_OFFER with this body as it stands (rejects, damaged offers); no push set.
    void sendRawOffer(const std::string& body);
    void setPushFaults(const SimPushFaults& faults);
    // Pushes `what` on `peer` (a file connection of this service) now, on the calling thread,
    // waiting for each answer of the client; then CLIPFILE_RDONE. False when the connection
    // went away or an answer did not come.
    bool push(const std::shared_ptr<SimPeer>& peer, const SimOffer& what);
    // Pushes that ran to their end (CLIPFILE_RDONE sent or left out by a fault).
    std::size_t pushesDone() const;
    // File bytes pushed so far, over all connections.
    std::uint64_t bytesPushed() const { return pushed_.load(); }

    // Files that ended (acknowledged or refused at END), in order.
    std::vector<SimReceivedFile> files() const;
    // Every line the client sent on any file connection, as "type|payload".
    std::vector<std::string> lines() const;
    std::size_t countLines(const std::string& type) const;
    bool waitForLine(const std::string& type, std::size_t count, std::chrono::milliseconds timeout) const;
    // File bytes received in frames so far, over all connections.
    std::uint64_t bytesReceived() const { return bytes_.load(); }
    std::size_t connectionCount() const { return server_.acceptedCount(); }
    // The `index`-th file connection whose link came up, to push files or hostile bytes on.
    std::shared_ptr<SimPeer> filePeer(std::size_t index, std::chrono::milliseconds timeout) {
        return server_.waitForPeer(timeout, index);
    }

private:
    struct Connection;
    struct Reply {
        std::string type, payload;
    };

    void onBytes(SimPeer& peer, const std::uint8_t* data, std::size_t length);
    void onLine(SimPeer& peer, Connection& conn, const std::string& type, const std::string& payload);
    void onFrame(SimPeer& peer, Connection& conn, std::uint64_t fileId, const std::uint8_t* data, std::size_t n);
    void onEnd(SimPeer& peer, Connection& conn, const std::string& id);
    void sendOnControl(const std::string& type, const std::string& payload);
    void confirmOnControl(const std::string& type, const std::string& payload);  // unless ControlConfirm is silent
    SimFileFaults faults() const;
    bool silent(FileStep step) const;
    void holdReading();
    std::shared_ptr<Connection> connectionOf(SimPeer& peer);
    void forgetConnection(SimPeer& peer);
    // Waits for the client's answer `type` whose `key` is `value`; false on time-out or stop.
    bool awaitReply(Connection& conn, const std::string& type, const std::string& key, const std::string& value,
                    std::string* payload, int timeoutMs);
    bool pushFile(SimPeer& peer, Connection& conn, const SimPushFile& file, const std::string& batch,
                  const SimPushFaults& f, std::uint64_t& sent, std::chrono::steady_clock::time_point start);
    void onPull(SimPeer& peer, const std::string& body);

    const std::string pairingCode_;
    SimFileOptions options_;
    DeviceSim server_;

    mutable std::mutex lock_;  // guards everything below and options_.faults
    mutable std::condition_variable changed_;
    std::map<SimPeer*, std::shared_ptr<Connection>> connections_;
    DeviceSim* controlServer_ = nullptr;  // set before it starts; takes port-0 file connections
    // Shared with the pushes of it: a pull starts without a copy of the offer's contents.
    std::shared_ptr<const SimOffer> offer_ = std::make_shared<const SimOffer>();
    SimPushFaults pushFaults_;
    std::size_t pushesDone_ = 0;
    std::vector<std::thread> pushers_;
    std::vector<SimReceivedFile> files_;
    std::vector<std::string> lines_;
    std::weak_ptr<SimPeer> control_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> pushed_{0};
};

}  // namespace koc::sim
