#pragma once
// A receive job that pulls `offer` from the simulated device's file service into the folders
// of `lease`, as the owner of a receive fills it; the posts are left to the test.

#include <memory>

#include "device-sim/sim_file_service.h"
#include "files/receive_cache.h"
#include "files/receive_worker.h"

namespace koc::test {

// The offer's tree as CLIPFILE_OFFER carries it (the body's last member); empty without one.
inline QString simTreeJson(const sim::SimOffer& offer) {
    if (!offer.hasTree) return {};
    const std::string body = sim::offerBody(offer);
    const std::size_t at = body.find("\"tree\":");
    return QString::fromStdString(body.substr(at + 7, body.size() - at - 8));
}

inline std::unique_ptr<ReceiveWorkerJob> simReceiveJob(const sim::SimFileService& service, const char* pairingCode,
                                                       const ReceiveCacheLease& lease, const sim::SimOffer& offer,
                                                       const FileTimeouts& timeouts) {
    auto job = std::make_unique<ReceiveWorkerJob>();
    job->host = "127.0.0.1";
    job->port = "1";
    job->pairingCode = pairingCode;
    job->fileToken = service.token();
    job->filePort = service.port();
    for (const auto& f : offer.hasTree ? offer.tree.files : offer.files) job->ids << QString::fromStdString(f.id);
    if (offer.hasTree) {
        job->treeJson = simTreeJson(offer);
        job->tree = true;
        job->itemsMode = offer.tree.itemsMode;
        job->offerTreeBatch = QString::fromStdString(offer.tree.batch);
    }
    job->stagingFolder = lease.folderPath();
    job->receiveDirectory = lease.filesPath();
    job->partialDirectory = lease.stagingPath();
    job->channel = std::make_shared<FileChannel>(timeouts);
    return job;
}

}  // namespace koc::test
