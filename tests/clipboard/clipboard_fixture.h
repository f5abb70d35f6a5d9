#pragma once
// Offers over real files in a temporary folder, and a clock the tests move by hand.

#include "clipboard/virtual_file_clipboard.h"

#include <QTemporaryDir>
#include <atomic>
#include <memory>

namespace koc::test {

// Time stands still until advance(); a waiter re-reads it every few real milliseconds.
class FakeContentClock final : public ui::ContentClock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::milliseconds(ms_.load())); }
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   TimePoint) const override {
        condition.wait_for(lock, std::chrono::milliseconds(2));
    }
    void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

private:
    std::atomic<long long> ms_{1'000'000};
};

// One received file or folder: its entry and where it lies once received.
struct OfferItem {
    QString relativePath;  // '\'-separated
    qint64 size;           // -1: a folder
};

class OfferFiles {
public:
    // Writes every file of `items` (size bytes each) under a fresh folder; folders are made.
    explicit OfferFiles(const std::vector<OfferItem>& items);
    QList<VirtualFileEntry> entries() const { return entries_; }
    QStringList paths() const { return paths_; }
    QString root() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QList<VirtualFileEntry> entries_;
    QStringList paths_;
};

}  // namespace koc::test
