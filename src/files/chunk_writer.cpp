/*
 * Runs a job queue with one consumer, one mutex and one condition variable: push adds chunks, run
 * performs them without holding the lock, and drain waits for a target's pending count to reach
 * zero. A failed write marks its target permanently; chunks still queued for it are skipped but
 * counted down, so drain still returns.
 */
#include "files/chunk_writer.h"
#include "platform/thread_start.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace koc {

ChunkWriter::ChunkWriter(std::size_t maxQueuedBytes) : maxQueuedBytes_(maxQueuedBytes) {}

ChunkWriter::~ChunkWriter() {
    {
        std::lock_guard lock(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChunkWriter::perform(const Job& job) {
    const std::uint8_t* p = job.data->data();
    std::size_t left = job.data->size();
    while (left > 0) {
        const ssize_t n = ::write(job.target->fd, p, left);
        // A signal is no failure, and write may take only part of the data, so the loop goes on
        // from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Reached only when the whole chunk is in the file, so the hash and the count never include a
    // partial one.
    if (job.target->sha) job.target->sha->update(job.data->data(), job.data->size());
    job.target->written += job.data->size();
    if (job.target->onWritten) job.target->onWritten(job.target->written);
    return true;
}

void ChunkWriter::push(WriteTarget& target, std::shared_ptr<const std::vector<std::uint8_t>> data) {
    std::unique_lock lock(lock_);
    if (target.failed) return;  // the file is lost already; nothing more goes to it
    if (!thread_.joinable() && !inline_) {
        try {
            thread_ = koc::platform::startThread([this] { run(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    if (inline_) {
        lock.unlock();
        const bool ok = perform(Job{&target, data});
        lock.lock();
        target.failed = target.failed || !ok;
        return;
    }
    // The empty-queue case admits a chunk larger than the limit, which would otherwise wait for
    // ever.
    changed_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + data->size() <= maxQueuedBytes_; });
    queuedBytes_ += data->size();
    ++target.pending;
    jobs_.push_back(Job{&target, std::move(data)});
    changed_.notify_all();
}

bool ChunkWriter::drain(WriteTarget& target) {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return target.pending == 0; });
    return !target.failed;
}

bool ChunkWriter::failed(WriteTarget& target) {
    std::lock_guard lock(lock_);
    return target.failed;
}

void ChunkWriter::run() {
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        // Quitting ends the loop only once the queue is empty, so the destructor's join waits for
        // the remaining writes.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        const bool skip = job.target->failed;
        lock.unlock();
        const bool ok = skip || perform(job);
        lock.lock();
        if (!ok) job.target->failed = true;
        queuedBytes_ -= job.data->size();
        // The target's last use: once the lock is released, drain may return and the owner may
        // destroy it.
        --job.target->pending;
        changed_.notify_all();
    }
}

}  // namespace koc
