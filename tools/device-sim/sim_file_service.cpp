/*
 * Plays the device's end of a file exchange over connections whose byte stream mixes text lines of
 * the form type|json with binary CLFT frames. onBytes cuts the stream into both: onLine answers
 * the control messages, onFrame gathers file bytes, and onEnd judges a finished file and records
 * it in files_. In the other direction a CLIPFILE_PULL starts a thread that runs push(); the
 * client's answers still arrive through onLine, which queues them in the connection's replies for
 * awaitReply to pick up. One mutex, lock_, and one condition variable, changed_, serve all these
 * waits, so each wait tests its own condition again after a wake-up.
 */
#include "device-sim/sim_file_service.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "base/json.h"
#include "platform/sha256.h"

namespace koc::sim {
namespace {

// Layout, all little-endian: "CLFT" at 0, payload length (4 bytes) at 4, file id (8 bytes) at 8,
// offset in the file (8 bytes) at 16. The pushing side fills in the offset; the receiving side
// does not read it.
constexpr std::size_t kFrameHeader = 24;
// 262144 bytes. A received frame that claims more ends the connection, and pushes use it as their
// largest piece.
constexpr std::uint32_t kMaxFramePayload = 0x40000;

// Starts at the highest byte and shifts down: 00 01 00 00 read as 4 bytes gives 256. The caller
// must have checked that the bytes are there; 8 is the most that fits.
std::uint64_t readLe(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Needs 32 readable bytes. The digits come out in lower case, and onEnd compares hashes as plain
// strings, so an announced hash in upper case does not match.
std::string hex(const std::uint8_t* digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// An absent field reads as an empty string, so callers cannot tell it from one sent empty.
std::string field(const std::string& body, const char* key) { return jsonString(body, key).value_or(""); }

// Hashes the bytes of one file on a thread of its own, so the reading thread only copies.
class Hasher {
public:
    Hasher() : thread_([this] { run(); }) {}
    // Blocks still queued are hashed before the thread ends, since run() returns only on an empty
    // queue.
    ~Hasher() {
        {
            std::lock_guard lock(lock_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The drain keeps the last blocks of an earlier file out of the new hash, and keeps two
    // threads from using sha_ at once.
    void restart() {
        drain();
        sha_.restart();
    }
    // Copies the bytes because they point into the connection's receive buffer, which onBytes
    // trims before the hashing thread may have got to them.
    void feed(const std::uint8_t* data, std::size_t n) {
        {
            std::lock_guard lock(lock_);
            queue_.emplace_back(data, data + n);
        }
        cv_.notify_all();
    }
    // Waits for the hashing to catch up with every block fed so far. An empty string means that no
    // digest could be made.
    std::string finish() {
        drain();
        const auto digest = sha_.finish();
        return digest ? hex(digest->data()) : std::string();
    }

private:
    // An empty queue is not enough: the last block leaves the queue before it is hashed, and busy_
    // covers that gap. This holds because the thread that feeds is also the one that drains, so
    // nothing new is queued in between.
    void drain() {
        std::unique_lock lock(lock_);
        cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }
    void run() {
        std::unique_lock lock(lock_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Reached with an empty queue only when quit_ is set.
            if (queue_.empty()) return;
            std::vector<std::uint8_t> block = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same hold of the lock as the pop, so drain() cannot see an empty queue
            // and an idle thread while a block is in hand.
            busy_ = true;
            // Hashing runs unlocked, so feed() can go on queueing meanwhile.
            lock.unlock();
            sha_.update(block.data(), block.size());
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex lock_;  // guards queue_, busy_, quit_; sha_ belongs to the hashing thread between drains
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool busy_ = false;
    bool quit_ = false;
    platform::Sha256 sha_;
    // Declared last: the thread starts in the constructor and uses the lock, the queue and sha_ at
    // once, so these must exist before it.
    std::thread thread_;
};

}  // namespace

// One file connection's parse state; used only on its peer's thread, except `replies` and
// `closed`, which the service's lock guards (a pusher thread waits on them).
struct SimFileService::Connection {
    DeviceSim* server = nullptr;  // the server the peer belongs to
    std::deque<Reply> replies;    // the client's answers to pushes, oldest first
    bool closed = false;
    // Bytes not yet handled: after a normal pass, at most one unfinished line or frame.
    std::string buffer;
    bool authenticated = false;
    std::map<std::string, SimReceivedFile> open;  // by id
    // The file whose frames go to the hasher, set by the latest CLIPFILE_ADD. There is one hasher
    // per connection, so files are expected one after another.
    std::string hashingId;
    Hasher hasher;
    // Frame bytes of all files on this connection, compared with closeAfterBytes.
    std::uint64_t bytes = 0;
    // Set by onLine after an ADD; tells onBytes to park once the line has been answered.
    bool held = false;
};

// The configuration reads the member pairingCode_, as the parameter has been moved from by then.
// This relies on pairingCode_ being declared before server_.
SimFileService::SimFileService(std::string pairingCode, SimFileOptions options)
    : pairingCode_(std::move(pairingCode)), options_(std::move(options)), server_([&] {
          DeviceSimConfig config;
          config.pairingCode = pairingCode_;
          config.rawStream = true;
          config.recordLines = false;
          return config;
      }()) {
    server_.addBytesHook([this](SimPeer& peer, const std::uint8_t* data, std::size_t n) { onBytes(peer, data, n); });
    server_.addClosedHook([this](SimPeer& peer) { forgetConnection(peer); });
}

// Only the map entry goes away. A push thread holds its own shared_ptr to the Connection, so it
// can still see `closed` and end its wait.
void SimFileService::forgetConnection(SimPeer& peer) {
    {
        std::lock_guard lock(lock_);
        const auto it = connections_.find(&peer);
        // A peer that neither sent bytes nor was pushed to has no entry.
        if (it == connections_.end()) return;
        it->second->closed = true;
        connections_.erase(it);
    }
    changed_.notify_all();
}

// The pointer is set before the hooks, because connectionOf falls back on it for peers that
// server_ does not know.
void SimFileService::serveOnControl(DeviceSim& control) {
    {
        std::lock_guard lock(lock_);
        controlServer_ = &control;
    }
    control.addBytesHook([this](SimPeer& peer, const std::uint8_t* data, std::size_t n) { onBytes(peer, data, n); });
    control.addClosedHook([this](SimPeer& peer) { forgetConnection(peer); });
}

// Creates the state on first use, which may be the peer's first bytes or a push to a client that
// has not sent any yet.
std::shared_ptr<SimFileService::Connection> SimFileService::connectionOf(SimPeer& peer) {
    std::lock_guard lock(lock_);
    auto& slot = connections_[&peer];
    if (!slot) {
        slot = std::make_shared<Connection>();
        slot->server = server_.sharedPeer(&peer) ? &server_ : controlServer_;
    }
    return slot;
}

SimFileService::~SimFileService() { stop(); }

bool SimFileService::start() { return server_.start(); }

// The order matters. stopping_ and the notify come first, to release a reading thread parked in
// holdReading and pushes waiting for an answer. The push threads are joined last and without
// lock_, since they need that lock to finish. stopping_ is not reset afterwards.
void SimFileService::stop() {
    std::vector<std::thread> pushers;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        pushers.swap(pushers_);
    }
    changed_.notify_all();
    server_.stop();
    for (std::thread& t : pushers) t.join();
}

void SimFileService::setFaults(const SimFileFaults& faults) {
    std::lock_guard lock(lock_);
    options_.faults = faults;
}

SimFileFaults SimFileService::faults() const {
    std::lock_guard lock(lock_);
    return options_.faults;
}

bool SimFileService::silent(FileStep step) const { return faults().isSilent(step); }

// control_ is stored before FILETOKEN goes out, so a client that reacts at once already has its
// confirmations routed. Only a weak reference is kept: the service does not hold the session open.
void SimFileService::announce(const std::shared_ptr<SimPeer>& control) {
    {
        std::lock_guard lock(lock_);
        control_ = control;
    }
    control->sendLine("FILETOKEN", "{\"token\":\"" + options_.token + "\",\"port\":" + std::to_string(port()) + "}");
}

std::vector<SimReceivedFile> SimFileService::files() const {
    std::lock_guard lock(lock_);
    return files_;
}

std::vector<std::string> SimFileService::lines() const {
    std::lock_guard lock(lock_);
    return lines_;
}

// The bar is part of the comparison, so counting CLIPFILE_BATCH does not include
// CLIPFILE_BATCH_BEGIN lines. A line without a bar is not counted for any type.
std::size_t SimFileService::countLines(const std::string& type) const {
    std::lock_guard lock(lock_);
    std::size_t n = 0;
    for (const std::string& l : lines_)
        if (l.compare(0, type.size() + 1, type + "|") == 0) ++n;
    return n;
}

// `count` is the total since the service was made, not since this call: to wait for one more line,
// pass countLines() + 1. Lines already there satisfy it at once.
bool SimFileService::waitForLine(const std::string& type, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const std::string& l : lines_)
            if (l.compare(0, type.size() + 1, type + "|") == 0) ++n;
        return n >= count;
    });
}

void SimFileService::holdReading() {
    // The reading thread parks here, so the client's sends fill the socket and stall.
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return stopping_; });
}

void SimFileService::confirmOnControl(const std::string& type, const std::string& payload) {
    if (!silent(FileStep::ControlConfirm)) sendOnControl(type, payload);
}

// Takes a strong reference under the lock and sends outside it, so a slow send does not hold up
// the other threads. With no live control session the message is dropped.
void SimFileService::sendOnControl(const std::string& type, const std::string& payload) {
    std::shared_ptr<SimPeer> control;
    {
        std::lock_guard lock(lock_);
        control = control_.lock();
    }
    if (control) control->sendLine(type, payload);
}

// A chunk may hold several messages or a piece of one, so bytes gather in the buffer and `pos`
// moves past whole messages only. A frame with a 10-byte payload needs 34 bytes; with 30 there,
// the loop breaks and the next chunk completes it.
void SimFileService::onBytes(SimPeer& peer, const std::uint8_t* data, std::size_t length) {
    const std::shared_ptr<Connection> conn = connectionOf(peer);
    conn->buffer.append(reinterpret_cast<const char*>(data), length);
    std::size_t pos = 0;
    for (;;) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(conn->buffer.data()) + pos;
        const std::size_t avail = conn->buffer.size() - pos;
        // A chunk that ends inside the mark, say after "CLF", falls through to the line search,
        // finds no newline there and waits for more.
        if (avail >= 4 && std::memcmp(p, "CLFT", 4) == 0) {
            if (avail < kFrameHeader) break;
            const auto n = static_cast<std::uint32_t>(readLe(p + 4, 4));
            // Checked as soon as the header is complete, before waiting for the payload; otherwise
            // the buffer would grow towards whatever length the header claims.
            if (n > kMaxFramePayload) {
                peer.stop();
                return;
            }
            if (avail < kFrameHeader + n) break;
            onFrame(peer, *conn, readLe(p + 8, 8), p + kFrameHeader, n);
            pos += kFrameHeader + n;
            // onFrame may have closed the peer by the closeAfterBytes fault; what is left in the
            // buffer is then not handled.
            if (!peer.isOpen()) return;
            continue;
        }
        const void* nl = std::memchr(p, '\n', avail);
        if (!nl) break;
        const std::string line(reinterpret_cast<const char*>(p), static_cast<const std::uint8_t*>(nl) - p);
        pos += line.size() + 1;
        const std::size_t bar = line.find('|');
        {
            // Recorded before it is handled, and even before authentication. A thread released by
            // waitForLine can therefore run before the line has had its effect.
            std::lock_guard lock(lock_);
            lines_.push_back(line);
        }
        changed_.notify_all();
        // A line without a bar is all type and gets an empty object as its body.
        onLine(peer, *conn, line.substr(0, bar), bar == std::string::npos ? "{}" : line.substr(bar + 1));
        if (conn->held) {
            holdReading();
            return;
        }
    }
    // Trimmed once for the whole chunk, so the remaining bytes are moved once and not after each
    // message.
    conn->buffer.erase(0, pos);
    // Paced after the bytes were handled, so a close of the client's is seen a chunk later.
    if (const std::uint64_t rate = faults().readBytesPerSecond; rate != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(length * 1'000'000 / rate));
}

void SimFileService::onLine(SimPeer& peer, Connection& conn, const std::string& type, const std::string& body) {
    // One copy of the faults serves the whole line, so a setFaults() from another thread cannot
    // change the behaviour halfway through.
    const SimFileFaults f = faults();
    const auto reply = [&](FileStep step, const std::string& t, const std::string& payload) {
        if (!f.isSilent(step)) peer.sendLine(t, payload);
    };
    if (type == "FILEAUTH") {
        if (f.refuseAuth || field(body, "token") != options_.token) {
            reply(FileStep::Auth, "ERROR", "{\"code\":401}");
            return;
        }
        conn.authenticated = true;
        reply(FileStep::Auth, "FILEAUTH_OK", "{}");
        return;
    }
    // Before a good FILEAUTH, other lines get no answer at all, not even an error.
    if (!conn.authenticated) return;
    const std::string batch = field(body, "batch");
    // These types answer a push. They are queued for the push thread, which waits in awaitReply,
    // and get no reply here.
    static const char* const kAnswers[] = {"CLIPFILE_DATA_READY", "CLIPFILE_ACK",       "CLIPFILE_ERROR",
                                           "CLIPFILE_BATCH_READY", "CLIPFILE_DIR_ACK", "CLIPFILE_BATCH_DONE"};
    for (const char* answer : kAnswers) {
        if (type != answer) continue;
        {
            std::lock_guard lock(lock_);
            conn.replies.push_back(Reply{type, body});
        }
        changed_.notify_all();
        return;
    }
    if (type == "CLIPFILE_PULL") {
        onPull(peer, body);
    } else if (type == "CLIPFILE_ADD") {
        SimReceivedFile file;
        file.id = field(body, "id");
        file.name = field(body, "name");
        file.path = field(body, "path");
        file.batch = batch;
        file.announcedHash = field(body, "hash");
        file.size = static_cast<std::uint64_t>(jsonInt64(body, "size").value_or(0));
        // Comes before any frame of this file can be parsed, as lines and frames of one connection
        // are handled in order on one thread.
        conn.hasher.restart();
        conn.hashingId = file.id;
        conn.open[file.id] = file;
        if (f.errorAfterAdd) {
            peer.sendLine("CLIPFILE_ERROR", "{\"id\":\"" + file.id + "\",\"code\":-7}");
        } else {
            reply(FileStep::DataReady, "CLIPFILE_DATA_READY",
                  "{\"id\":\"" + file.id + "\",\"accepted\":" + (f.rejectFiles ? "false" : "true") + ",\"udp\":false}");
        }
        // Set after the answer was sent, so the client hears of its ADD and starts sending before
        // the reading stops.
        conn.held = f.stopReadingAfterAdd;
    } else if (type == "CLIPFILE_END") {
        onEnd(peer, conn, field(body, "id"));
    } else if (type == "CLIPFILE_COMMIT") {
        confirmOnControl("CLIPFILE_READY", "{}");
    } else if (type == "CLIPFILE_TREE_PREPARE") {
        const std::string b = "\"batch\":\"" + batch + "\"";
        const std::string flags = std::string(",\"publishItems\":") + (f.publishItems ? "true" : "false") +
                                  ",\"clipboardItems\":" + (f.clipboardItems ? "true" : "false");
        const std::string answer = "{" + b + ",\"target\":\"/sim/received\",\"code\":" + std::to_string(f.treeCode) +
                                   ",\"pending\":false" + flags + "}";
        if (f.treePending) {
            reply(FileStep::TreePrepared, "CLIPFILE_TREE_PREPARED",
                  "{" + b + ",\"target\":\"\",\"code\":0,\"pending\":true" + flags + "}");
            // Sleeps on the reading thread, so nothing else from this connection is handled until
            // the final answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(f.pendingDelayMs));
        }
        reply(FileStep::TreePrepared, "CLIPFILE_TREE_PREPARED", answer);
    } else if (type == "CLIPFILE_BATCH_BEGIN") {
        reply(FileStep::BatchReady, "CLIPFILE_BATCH_READY", "{\"batch\":\"" + batch + "\",\"code\":0}");
    } else if (type == "CLIPFILE_DIR") {
        reply(FileStep::DirAck, "CLIPFILE_DIR_ACK",
              "{\"batch\":\"" + batch + "\",\"path\":\"" + field(body, "path") + "\",\"code\":0}");
    } else if (type == "CLIPFILE_BATCH_COMMIT") {
        // Distinct first path components of the acknowledged files in this batch, reported as
        // "uris". Files a/x, a/y and b.txt give {a, b.txt}, so 2; a path without a slash counts
        // whole. A tree without files still reports 1.
        std::set<std::string> top;
        {
            std::lock_guard lock(lock_);
            for (const SimReceivedFile& file : files_)
                if (file.batch == batch && file.acknowledged) top.insert(file.path.substr(0, file.path.find('/')));
        }
        reply(FileStep::BatchDone, "CLIPFILE_BATCH_DONE", "{\"batch\":\"" + batch + "\",\"code\":0}");
        if (!f.publishResult.empty()) {
            const bool ok = f.publishResult == "ok";
            sendOnControl("CLIPFILE_BATCH_PUBLISHED",
                          "{\"batch\":\"" + batch + "\",\"success\":" + (ok ? "true" : "false") + ",\"target\":\"" +
                              (ok ? "/sim/received" : "") + "\",\"error\":\"" + (ok ? "" : f.publishResult) + "\"}");
        }
        confirmOnControl("CLIPFILE_BATCH_CLIPBOARD_READY", "{\"batch\":\"" + batch +
                                                               "\",\"success\":true,\"uris\":" +
                                                               std::to_string(std::max<std::size_t>(top.size(), 1)) +
                                                               ",\"error\":\"\"}");
    }
}

// Bytes are appended and hashed in order of arrival, so a file's frames must come in sequence.
void SimFileService::onFrame(SimPeer& peer, Connection& conn, std::uint64_t fileId, const std::uint8_t* data,
                             std::size_t n) {
    // Every frame counts as received bytes, also one for a file never announced.
    conn.bytes += n;
    bytes_.fetch_add(n);
    // The numeric id becomes plain decimal text, so a file announced as "007" is not found by a
    // frame with id 7.
    const auto it = conn.open.find(std::to_string(fileId));
    if (it != conn.open.end()) {
        SimReceivedFile& file = it->second;
        file.received += n;
        if (options_.keepContent) file.content.insert(file.content.end(), data, data + n);
        if (conn.hashingId == file.id) conn.hasher.feed(data, n);
    }
    // Tested after the frame was counted, so the connection may take up to one frame more than the
    // limit.
    const std::uint64_t closeAfter = faults().closeAfterBytes;
    if (closeAfter != 0 && conn.bytes >= closeAfter) peer.stop();
}

// Code -10 stands for an id that is not open, -3 for a size or hash that differs from the
// announced one. A real mismatch goes before ackErrorCode: 90 bytes received of 100 announced give
// -3 whatever the fault says.
void SimFileService::onEnd(SimPeer& peer, Connection& conn, const std::string& id) {
    const auto it = conn.open.find(id);
    if (it == conn.open.end()) {
        peer.sendLine("CLIPFILE_ERROR", "{\"id\":\"" + id + "\",\"code\":-10}");
        return;
    }
    SimReceivedFile file = std::move(it->second);
    // Once removed, a second CLIPFILE_END for the same id gets -10, unless the file was announced
    // again.
    conn.open.erase(it);
    file.sha256 = conn.hashingId == id ? conn.hasher.finish() : std::string();
    conn.hashingId.clear();
    const SimFileFaults f = faults();
    int code = 0;
    if (file.received != file.size || file.sha256 != file.announcedHash) code = -3;
    else if (f.ackErrorCode != 0) code = f.ackErrorCode;
    file.acknowledged = code == 0;
    {
        // Stored before the answer goes out, so whoever has seen the ACK or the error finds the
        // file in files().
        std::lock_guard lock(lock_);
        files_.push_back(file);
    }
    changed_.notify_all();
    if (code != 0) {
        peer.sendLine("CLIPFILE_ERROR", "{\"id\":\"" + id + "\",\"code\":" + std::to_string(code) + "}");
        return;
    }
    if (!f.isSilent(FileStep::Ack)) peer.sendLine("CLIPFILE_ACK", "{\"id\":\"" + id + "\"}");
}

namespace {

std::string sha256Of(const std::vector<std::uint8_t>& data) {
    const auto digest = platform::sha256(data.data(), data.size());
    return digest ? hex(digest->data()) : std::string();
}

// The counterpart of readLe: 300 written as 4 bytes gives 2C 01 00 00.
void writeLe(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string fileName(const SimPushFile& f) { return f.name.empty() ? lastComponent(f.path) : f.name; }

}  // namespace

// With a tree, offer.files is ignored and the tree's files appear twice, in the top-level list and
// inside "tree". "count" covers files only and "folders" is separate: one folder with two files
// gives 2 and 1, while CLIPFILE_BATCH_BEGIN in push() counts 3.
std::string offerBody(const SimOffer& offer) {
    const std::vector<SimPushFile>& files = offer.hasTree ? offer.tree.files : offer.files;
    std::string list;
    for (const SimPushFile& f : files) {
        if (!list.empty()) list += ',';
        list += "{\"id\":" + jsonQuoted(f.id) + ",\"name\":" + jsonQuoted(fileName(f));
        if (offer.hasTree) list += ",\"path\":" + jsonQuoted(f.path);
        list += ",\"size\":" + std::to_string(f.content.size()) + "}";
    }
    std::string body = "{\"files\":[" + list + "],\"count\":" + std::to_string(files.size());
    if (offer.hasTree) {
        const SimPushTree& t = offer.tree;
        std::uint64_t total = 0;
        std::string dirs, treeFiles;
        for (const std::string& d : t.dirs) dirs += (dirs.empty() ? "" : ",") + jsonQuoted(d);
        for (const SimPushFile& f : t.files) {
            total += f.content.size();
            treeFiles += std::string(treeFiles.empty() ? "" : ",") + "{\"id\":" + jsonQuoted(f.id) +
                         ",\"path\":" + jsonQuoted(f.path) + ",\"size\":" + std::to_string(f.content.size()) + "}";
        }
        body += ",\"folders\":" + std::to_string(t.dirs.size()) + ",\"tree\":{\"batch\":" + jsonQuoted(t.batch) +
                ",\"root\":" + jsonQuoted(t.root) + ",\"publishMode\":\"" + (t.itemsMode ? "items" : "directory") +
                "\",\"totalBytes\":" + std::to_string(total) + ",\"dirs\":[" + dirs + "],\"files\":[" + treeFiles +
                "]}";
    }
    return body + "}";
}

void SimFileService::announceOnControlPort(const std::shared_ptr<SimPeer>& control) {
    {
        std::lock_guard lock(lock_);
        control_ = control;
    }
    control->sendLine("FILETOKEN", "{\"token\":\"" + options_.token + "\",\"port\":0}");
}

// The offer is stored before it is announced, so an immediate CLIPFILE_PULL finds it. A push
// already running keeps the offer it started with. Without a control session the offer is stored
// all the same.
void SimFileService::offer(const SimOffer& what) {
    std::shared_ptr<SimPeer> control;
    {
        std::lock_guard lock(lock_);
        offer_ = std::make_shared<const SimOffer>(what);
        control = control_.lock();
    }
    if (control) control->sendLine("CLIPFILE_OFFER", offerBody(what));
}

void SimFileService::sendRawOffer(const std::string& body) {
    std::shared_ptr<SimPeer> control;
    {
        std::lock_guard lock(lock_);
        // An empty offer: a pull that follows pushes no files and goes straight to CLIPFILE_RDONE.
        offer_ = std::make_shared<const SimOffer>();
        control = control_.lock();
    }
    if (control) control->sendLine("CLIPFILE_OFFER", body);
}

void SimFileService::setPushFaults(const SimPushFaults& faults) {
    std::lock_guard lock(lock_);
    pushFaults_ = faults;
}

std::size_t SimFileService::pushesDone() const {
    std::lock_guard lock(lock_);
    return pushesDone_;
}

void SimFileService::onPull(SimPeer& peer, const std::string& body) {
    (void)body;  // the device pushes what it offered; the ids only echo that
    std::shared_ptr<SimPeer> shared;
    std::shared_ptr<const SimOffer> what;
    {
        std::lock_guard lock(lock_);
        if (stopping_) return;
        what = offer_;
    }
    // The push outlives this call, so it needs an owning pointer to the peer, from whichever of
    // the two servers has it.
    shared = server_.sharedPeer(&peer);
    if (!shared && controlServer_) shared = controlServer_->sharedPeer(&peer);
    if (!shared) return;
    // The reading thread must go on reading the client's answers: the push runs apart.
    std::lock_guard lock(lock_);
    // The thread owns its peer and its offer, so a later offer() does not disturb it. stop() joins
    // it.
    pushers_.emplace_back([this, shared, what = std::move(what)] { (void)push(shared, *what); });
}

// Takes the oldest queued answer that matches and leaves the others for later waits. `payload`
// receives the answer as type|json, so callers must skip past the bar to parse it.
bool SimFileService::awaitReply(Connection& conn, const std::string& type, const std::string& key,
                                const std::string& value, std::string* payload, int timeoutMs) {
    std::unique_lock lock(lock_);
    bool found = false;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto it = conn.replies.begin(); it != conn.replies.end(); ++it) {
            // An error for the file also ends the wait for its ACK, so pushFile then returns true
            // and the push goes on. It does not stand in for other answers, such as
            // CLIPFILE_DATA_READY.
            const bool errorForIt = it->type == "CLIPFILE_ERROR" && type == "CLIPFILE_ACK";
            if ((it->type == type || errorForIt) && field(it->payload, key.c_str()) == value) {
                if (payload) *payload = it->type + "|" + it->payload;
                conn.replies.erase(it);
                found = true;
                return true;
            }
        }
        // Tested after the queue, so an answer that came just before the connection closed still
        // counts.
        return stopping_ || conn.closed;
    });
    return found;
}

// True means that the push can go on, not that the client took the file: a refused file returns
// true too and is part of the count in CLIPFILE_RDONE. `sent` and `start` belong to the whole
// push, so the byte limits and the pace run across its files.
bool SimFileService::pushFile(SimPeer& peer, Connection& conn, const SimPushFile& file, const std::string& batch,
                              const SimPushFaults& f, std::uint64_t& sent,
                              std::chrono::steady_clock::time_point start) {
    std::string hash = file.sha256.empty() ? sha256Of(file.content) : file.sha256;
    // Repeats a digit that differs from the first one of the real hash, so the two cannot be
    // equal.
    if (f.wrongHash) hash = std::string(64, hash[0] == '0' ? '1' : '0');
    const std::uint64_t size = file.content.size();
    std::string add = "{\"id\":" + jsonQuoted(file.id) + ",\"name\":" + jsonQuoted(file.addName.value_or(fileName(file))) +
                      ",\"size\":" + std::to_string(size + f.overstatedBytes) + ",\"hash\":\"" + hash + "\"";
    if (!batch.empty()) add += ",\"batch\":" + jsonQuoted(batch) + ",\"path\":" + jsonQuoted(file.path);
    if (!peer.sendLine("CLIPFILE_ADD", add + "}")) return false;
    std::string answer;
    if (!awaitReply(conn, "CLIPFILE_DATA_READY", "id", file.id, &answer, f.replyTimeoutMs)) return false;
    if (answer.find("\"accepted\":true") == std::string::npos) return true;  // refused: the next file
    const std::uint64_t total = size + f.extraBytes;
    // Paced pushes go in small frames, so progress flows at the rate and not in big steps.
    const std::uint64_t piece =
        f.bytesPerSecond == 0 ? kMaxFramePayload
                              : std::clamp<std::uint64_t>(f.bytesPerSecond / 10, 1024, kMaxFramePayload);
    std::vector<std::uint8_t> frame;
    for (std::uint64_t offset = 0; offset < total;) {
        // Limits are tested between frames, so they may be passed by part of one. With a limit of
        // 300,000 and full pieces of 262,144, the close comes after 524,288 bytes.
        if (f.closeAfterBytes != 0 && sent >= f.closeAfterBytes) {
            peer.stop();
            return false;
        }
        if (f.stallAfterBytes != 0 && sent >= f.stallAfterBytes) {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [&] { return stopping_ || conn.closed; });
            return false;
        }
        const std::uint64_t n = std::min<std::uint64_t>(piece, total - offset);
        // Filling with zeros also supplies the extra bytes: with 10 bytes of content and
        // extraBytes 5, one frame of 15 carries the 10 and then five zeros.
        frame.assign(kFrameHeader + n, 0);
        std::memcpy(frame.data(), "CLFT", 4);
        writeLe(frame.data() + 4, n, 4);
        writeLe(frame.data() + 8, std::stoull(file.id), 8);
        writeLe(frame.data() + 16, offset, 8);
        if (offset < size)
            std::memcpy(frame.data() + kFrameHeader, file.content.data() + offset, std::min<std::uint64_t>(n, size - offset));
        if (f.bytesPerSecond != 0) {
            // Due times count from the start of the push, not from the last frame, so a slow send
            // is made up for later. At 100,000 bytes per second, with 50,000 sent, the next frame
            // is due 500 ms after the start.
            const auto due = start + std::chrono::microseconds(sent * 1'000'000 / f.bytesPerSecond);
            std::unique_lock lock(lock_);
            if (changed_.wait_until(lock, due, [&] { return stopping_ || conn.closed; })) return false;
        }
        if (!peer.sendBytes(frame)) return false;
        offset += n;
        sent += n;
        pushed_.fetch_add(n);
    }
    if (!peer.sendLine("CLIPFILE_END", "{\"id\":" + jsonQuoted(file.id) + "}")) return false;
    return awaitReply(conn, "CLIPFILE_ACK", "id", file.id, nullptr, f.replyTimeoutMs);
}

bool SimFileService::push(const std::shared_ptr<SimPeer>& peer, const SimOffer& what) {
    if (!peer) return false;
    const std::shared_ptr<Connection> conn = connectionOf(*peer);
    SimPushFaults f;
    {
        // The push works on its own copy, so setPushFaults() takes effect from the next push.
        std::lock_guard lock(lock_);
        f = pushFaults_;
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    int count = 0;
    bool ok = true;
    if (what.hasTree) {
        const SimPushTree& t = what.tree;
        std::uint64_t total = 0;
        for (const SimPushFile& file : t.files) total += file.content.size();
        std::string begin = "{\"batch\":" + jsonQuoted(t.batch) + ",\"root\":" + jsonQuoted(t.root) +
                            ",\"count\":" + std::to_string(t.dirs.size() + t.files.size()) +
                            ",\"totalBytes\":" + std::to_string(total) + ",\"publishMode\":\"" +
                            (t.itemsMode ? "items" : "directory") + "\"}";
        std::string answer;
        // Each step runs only if the one before succeeded. An answer without a code reads as -1
        // and so fails the batch.
        ok = peer->sendLine("CLIPFILE_BATCH_BEGIN", begin) &&
             awaitReply(*conn, "CLIPFILE_BATCH_READY", "batch", t.batch, &answer, f.replyTimeoutMs) &&
             jsonInt64(answer.substr(answer.find('|') + 1), "code").value_or(-1) == 0;
        // Each folder is confirmed before the next is sent, so a parent exists before its children
        // and before any file.
        for (std::size_t i = 0; ok && i < t.dirs.size(); ++i)
            ok = peer->sendLine("CLIPFILE_DIR", "{\"batch\":" + jsonQuoted(t.batch) + ",\"path\":" +
                                                    jsonQuoted(t.dirs[i]) + "}") &&
                 awaitReply(*conn, "CLIPFILE_DIR_ACK", "path", t.dirs[i], nullptr, f.replyTimeoutMs);
        for (std::size_t i = 0; ok && i < t.files.size(); ++i) {
            ok = pushFile(*peer, *conn, t.files[i], t.batch, f, sent, start);
            count += ok ? 1 : 0;
        }
        ok = ok && peer->sendLine("CLIPFILE_BATCH_COMMIT", "{\"batch\":" + jsonQuoted(t.batch) + "}") &&
             awaitReply(*conn, "CLIPFILE_BATCH_DONE", "batch", t.batch, nullptr, f.replyTimeoutMs);
    } else {
        for (std::size_t i = 0; ok && i < what.files.size(); ++i) {
            ok = pushFile(*peer, *conn, what.files[i], {}, f, sent, start);
            count += ok ? 1 : 0;
        }
    }
    // Sent even after a failed step if the link is still open, with the number of files that got
    // through. The trailing `ok` keeps the earlier failure in the result.
    if (peer->isOpen() && !f.silentReceiveDone && !silent(FileStep::ReceiveDone))
        ok = peer->sendLine("CLIPFILE_RDONE", "{\"count\":" + std::to_string(count + f.receiveDoneCountDelta) + "}") &&
             ok;
    {
        std::lock_guard lock(lock_);
        // Failed pushes count too, so a test waiting on pushesDone() is not left hanging by a
        // fault.
        ++pushesDone_;
    }
    changed_.notify_all();
    return ok;
}

}  // namespace koc::sim
