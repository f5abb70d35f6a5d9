// FileChannel: sending one file and a folder tree.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/log.h"
#include "files/clft_frame.h"
#include "files/file_channel.h"
#include "files/flat_json.h"

namespace koc {

// Announces one file with its name, size and hash, streams its bytes as framed blocks, sends an
// end line and waits for the acknowledgement. The path overload prepares the source and hands it
// to the second one, which folder batches call directly with a source hashed ahead. The result is
// 0 once an acknowledgement with this file's id has arrived, and negative codes tell the failures
// apart. Silence while waiting for data readiness does not stop a transfer, but silence after the
// end line does count as a failure.
int FileChannel::sendFile(const std::string& localPath, ProgressFn progress, const std::string& relativePath,
                          const std::string& batch) {
    if (cancelled_.load()) return -5;
    return sendFile(SendSource::prepare(localPath, [this] { return cancelled_.load(); },
                                        batch.empty() ? LinkRule::Follow : LinkRule::Refuse),
                    std::move(progress), relativePath, batch);
}

int FileChannel::sendFile(SendSource file, ProgressFn progress, const std::string& relativePath,
                          const std::string& batch) {
    if (cancelled_.load()) return -5;
    if (file.status() != 0) return file.status();
    const std::uint64_t size = file.size();
    const std::uint64_t hashed = file.hashedBytes();
    const std::string& hash = file.hash();
    const std::string name = baseName(file.path());

    // The number is taken before the path and batch checks, so a refused path leaves a gap in the
    // ids.
    const std::string id = std::to_string(nextFileId_++);
    if (!relativePath.empty() && !isSafeRelativePath(relativePath)) return -1;
    if (!batch.empty() && !isValidBatchName(batch)) return -1;

    std::string body = "{\"id\":\"" + id + "\",\"name\":\"" + jsonEscape(name) + "\",\"size\":" +
                       std::to_string(size) + ",\"hash\":\"" + hash + "\"";
    if (!relativePath.empty()) body += ",\"path\":\"" + jsonEscape(relativePath) + "\"";
    if (!batch.empty()) body += ",\"batch\":\"" + jsonEscape(batch) + "\"";
    body += "}";

    // Each exit from here on goes through clearCurrentTransfer or abortCurrentTransfer; a new
    // return must do the same.
    setCurrentTransfer(id);
    if (sendLine("CLIPFILE_ADD", body) != 0) {
        appLog(stderr, "[FileCh] CLIPFILE_ADD send failed\n");
        clearCurrentTransfer(id);
        return -2;
    }
    appLog(stderr, "[FileCh] ADD sent: %s\n", body.c_str());

    std::string reply;
    bool peerReplied = false;
    // A reply stops the send when it names this id and reads accepted as 0. With no reply at all,
    // or an error that names another id, the code falls through and streams the file.
    if (waitForMessage("CLIPFILE_DATA_READY", &reply, timeouts_.dataReadyMs)) {
        peerReplied = true;
        if (jsonGetString(reply, "id") == id && jsonGetBool(reply, "accepted") == 0) {
            appLog(stderr, "[FileCh] server rejected transfer before data path selection id=%s\n", id.c_str());
            clearCurrentTransfer(id);
            return -7;
        }
    } else if (!reply.empty() && (jsonGetString(reply, "id").empty() || jsonGetString(reply, "id") == id)) {
        // An error for this very file (or an ERROR) during the wait: the device will not take
        // it, so no bytes go out and no acknowledgement is awaited.
        appLog(stderr, "[FileCh] no ACK, reply='%s'\n", logEscape(reply).c_str());
        clearCurrentTransfer(id);
        return failureOfErrorReply(reply, id);
    }
    appLog(stderr, "[FileCh] data path id=%s selected=%s udpBuild=%d peerReply=%d localUdp=%d\n", id.c_str(), "TCP", 0,
           peerReplied ? 1 : 0, 0);

    if (!file.rewind()) {
        clearCurrentTransfer(id);
        return -2;
    }
    const auto buffer = std::make_unique<std::uint8_t[]>(kClftHeaderBytes + kClftMaxPayload);
    std::uint8_t* const block = buffer.get() + kClftHeaderBytes;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    // The frame header needs the id as a number. This matches the text id as long as no other send
    // has taken a number since.
    const std::uint64_t fileId = nextFileId_ - 1;
    while (sent <= size) {
        // One byte more than announced is requested, so extra data can show up. With size 10 and
        // nothing sent, 11 bytes are asked for, if the payload limit allows it. The sum cannot
        // wrap, because the loop keeps sent at or below size.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kClftMaxPayload, size + 1 - sent));
        const ssize_t n = file.read(block, want);
        if (n <= 0) break;
        if (cancelled_.load()) {
            appLog(stderr, "[FileCh] sendFile cancelled at offset=%llu\n", static_cast<unsigned long long>(sent));
            abortCurrentTransfer(-18);
            return -5;
        }
        if (sent + static_cast<std::uint64_t>(n) > size) break;  // the file grew: read short below
        // The header sits directly before the block in the same buffer, so a frame leaves in one
        // call. Its offset is the position before this block is counted.
        writeClftHeader(buffer.get(), ClftHeader{static_cast<std::uint32_t>(n), fileId, sent});
        if (sendBytes(buffer.get(), kClftHeaderBytes + static_cast<std::size_t>(n)) != 0) {
            appLog(stderr, "[FileCh] frame send failed at offset=%llu sent=%d\n", static_cast<unsigned long long>(sent),
                   -1);
            clearCurrentTransfer(id);
            return cancelled_.load() ? -5 : -2;
        }
        sent += static_cast<std::uint64_t>(n);
        if (progress) progress(sent, size);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    appLog(stderr, "[FileCh] data complete id=%s udpBytes=%llu tcpBytes=%llu elapsedMs=%lld\n", id.c_str(), 0ULL,
           static_cast<unsigned long long>(sent), static_cast<long long>(elapsed.count()));
    // The announced hash covers the hashed bytes, so that count must match too: with size 10 and 8
    // bytes hashed, the transfer is aborted even if 10 were sent.
    if (sent != size || hashed != size) {
        appLog(stderr, "[FileCh] read short: offset=%llu size=%llu\n", static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(size));
        abortCurrentTransfer(-2);
        clearCurrentTransfer(id);
        return -2;
    }
    if (sendLine("CLIPFILE_END", "{\"id\":\"" + id + "\"}") != 0) {
        appLog(stderr, "[FileCh] CLIPFILE_END send failed\n");
        clearCurrentTransfer(id);
        return -2;
    }
    appLog(stderr, "[FileCh] END sent, waiting ACK (timeout %dms)\n", timeouts_.ackMs);
    // An old readiness reply left here would make a plain timeout look like an error answer.
    reply.clear();
    if (waitForMessage("CLIPFILE_ACK", &reply, timeouts_.ackMs)) {
        appLog(stderr, "[FileCh] ACK: %s\n", logEscape(reply).c_str());
        clearCurrentTransfer(id);
        if (jsonGetString(reply, "id") == id) return 0;
        appLog(stderr, "[FileCh] ACK id mismatch: expected=%s\n", id.c_str());
        return -7;
    }
    appLog(stderr, "[FileCh] no ACK, reply='%s'\n", logEscape(reply).c_str());
    clearCurrentTransfer(id);
    if (reply.empty() && !cancelled_.load() && linkStands()) return -4;
    return failureOfErrorReply(reply, id);
}

// Cancellation and a lost link are tested first, since either can be the real reason for a failed
// wait. After that, code -3 for this id stays -3, -6 and -7 become -8, and the rest becomes -7.
int FileChannel::failureOfErrorReply(const std::string& reply, const std::string& id) {
    if (cancelled_.load()) return -5;
    if (!linkStands()) return -2;
    if (jsonGetString(reply, "id") != id) return -7;
    const std::int64_t code = jsonGetInt(reply, "code");
    if (code == -3) return -3;
    if (code == -6 || code == -7) return -8;
    return -7;
}

// An empty name passes, because a single file has no batch; callers that need one test for that
// themselves. The allowed characters leave out '/' and '.', so the receiver can build a folder
// name from it.
bool FileChannel::isValidBatchName(const std::string& batch) {
    if (batch.size() > 64) return false;
    for (const char c : batch) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace koc
