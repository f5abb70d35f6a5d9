// The readers of a device's file offer, on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/offer_readers.h"

// Runs one offer text through each reader on its own, then feeds the tree's root and mode, with
// the file rows, to the descriptor builder. Results are dropped, so just a crash or sanitizer
// report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string offer(reinterpret_cast<const char*>(data), size);
    (void)koc::parseOfferFiles(offer);
    const koc::TreeManifest tree = koc::parseOfferTree(offer);
    (void)koc::countOfferFolders(offer);
    (void)koc::offerRejectReason(offer);
    (void)koc::offerTotalBytes(offer);
    std::vector<koc::OfferTreeItem> items;
    // A negative size becomes 0 before the unsigned cast, which would turn -1 into 2^64 - 1; the
    // flag still tests the size as parsed.
    for (const auto& f : koc::parseOfferFiles(offer))
        items.push_back({f.name, static_cast<quint64>(f.size < 0 ? 0 : f.size), f.size == 0});
    QList<koc::VirtualFileEntry> entries;
    (void)koc::buildOfferDescriptors(tree.root, tree.itemsMode, items, &entries);
    return 0;
}
