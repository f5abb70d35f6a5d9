/*
 * Decides which names and relative paths may cross a file connection, makes announced names
 * creatable, and creates folders below an open directory. The checks build on one another: the
 * tree check applies the path check to its entries, the path check splits at '/' and tests the
 * parts, and a part's test ends with the reserved names. No state is kept between calls.
 */
#include "files/path_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>

namespace koc {
namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale and
// multi-byte UTF-8 sequences stay intact.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// Tests one part between slashes. ':' and '\' are not looked for here, because isSafeRelativePath
// has refused them for the whole path beforehand.
bool isSafePart(std::string_view part) {
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxNameBytes) return false;
    if (part.back() == '.' || part.back() == ' ') return false;
    for (const char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
        case '"': case '*': case '<': case '>': case '?': case '|': return false;
        default: break;
        }
    }
    // Only the text before the first '.' counts, so "con.txt" is refused like "con", while ".con"
    // has an empty stem and passes.
    return !isReservedDeviceName(part.substr(0, part.find('.')));
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
void cutUtf8(std::string& text, std::size_t limit) {
    // text[end] is the first byte to be dropped. While it is a continuation byte the cut moves
    // back to the start of its character: with a limit of 255 and a three-byte character starting
    // at 254, 254 bytes remain.
    if (text.size() <= limit) return;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace

bool isReservedDeviceName(std::string_view stem) {
    static constexpr std::string_view kReserved[] = {
        "con",  "prn",  "aux",  "nul",  "conin$", "conout$", "com1", "com2", "com3", "com4",
        "com5", "com6", "com7", "com8", "com9",   "lpt1",    "lpt2", "lpt3", "lpt4", "lpt5",
        "lpt6", "lpt7", "lpt8", "lpt9", "com\xC2\xB9", "com\xC2\xB2", "com\xC2\xB3",
        "lpt\xC2\xB9", "lpt\xC2\xB2", "lpt\xC2\xB3",
    };
    static_assert(std::size(kReserved) == 30);
    for (const std::string_view name : kReserved)
        if (equalsAsciiIgnoreCase(stem, name)) return true;
    return false;
}

bool isSafeRelativePath(std::string_view path) {
    if (path.empty() || path.size() > kMaxRelativePathBytes) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    for (const char c : path)
        if (c == '\\' || c == ':' || c == '\0') return false;
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Doubled and trailing slashes fail here as empty parts: "a//b" and "a/" are both refused.
        if (++parts > kMaxPathParts || !isSafePart(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string baseName(std::string_view path) {
    const std::size_t at = path.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

std::string safeReceiveFileName(std::string_view name) {
    std::string out = baseName(name);
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || ch == '"' || ch == '*' || ch == ':' || ch == '<' || ch == '>' || ch == '?' || ch == '|')
            ch = '_';
    }
    // The cut comes before the trimming because it can itself leave a dot or space at the end. A
    // name such as ".." is trimmed to nothing and takes the fallback name.
    cutUtf8(out, kMaxNameBytes);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return "ko_file";
    return out;
}

std::string numberedName(std::string_view stem, std::string_view extension, int n) {
    const std::string suffix = " (" + std::to_string(n) + ")" + std::string(extension);
    std::string cut(stem);
    // The number and extension are kept whole and the stem pays for them: " (2).txt" takes 8
    // bytes, leaving 247. A suffix of 255 bytes or more leaves no stem.
    cutUtf8(cut, kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0);
    return cut + suffix;
}

bool pathEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.empty()) return false;
    if (a.size() == b.size() && a == b) return true;
    // Compared as Unicode text, so letters outside ASCII match across case as well, unlike in the
    // reserved-name test.
    const QString wa = QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
    const QString wb = QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size()));
    return wa.compare(wb, Qt::CaseInsensitive) == 0;
}

bool validateTreeEntries(const std::vector<TreeEntry>& entries, std::uint64_t totalBytes) {
    if (entries.size() > kMaxTreeEntries || totalBytes > kMaxTransferBytes) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry& e = entries[i];
        if (!isSafeRelativePath(e.relativePath)) return false;
        // Comparing all pairs stays cheap because the entry count was limited above. "A.txt" and
        // "a.txt" count as duplicates.
        for (std::size_t j = 0; j < i; ++j)
            if (pathEqualsIgnoreCase(entries[j].relativePath, e.relativePath)) return false;
        if (e.isDirectory) {
            if (!e.localPath.empty() || e.size != 0) return false;
        } else {
            // Subtracting from the limit avoids overflow: `sum` never exceeds kMaxTransferBytes,
            // so the difference cannot wrap, whereas adding a huge size to `sum` could.
            if (e.localPath.empty() || e.size > kMaxTransferBytes - sum) return false;
            sum += e.size;
        }
    }
    if (sum != totalBytes) return false;
    for (const TreeEntry& e : entries) {
        // Visits each parent prefix: "a/b/c.txt" needs folder entries for "a" and "a/b". The whole
        // list is searched, so a folder may come after its contents.
        for (std::size_t slash = e.relativePath.find('/'); slash != std::string::npos;
             slash = e.relativePath.find('/', slash + 1)) {
            const std::string_view parent = std::string_view(e.relativePath).substr(0, slash);
            bool found = false;
            for (const TreeEntry& p : entries)
                if (p.isDirectory && pathEqualsIgnoreCase(p.relativePath, parent)) found = true;
            if (!found) return false;
        }
    }
    return true;
}

bool makeDirectoriesAt(int rootFd, std::string_view relativePath, bool includeLast) {
    if (!isSafeRelativePath(relativePath)) return false;
    std::string_view dirs = relativePath;
    if (!includeLast) {
        const std::size_t slash = relativePath.rfind('/');
        // A single part without includeLast has no parent to create, so this succeeds without
        // touching the disk.
        if (slash == std::string_view::npos) return true;
        dirs = relativePath.substr(0, slash);
    }
    // The walk closes each descriptor as it steps down; starting from a duplicate keeps the
    // caller's rootFd open.
    int current = ::dup(rootFd);
    if (current < 0) return false;
    std::size_t start = 0;
    bool ok = true;
    while (ok) {
        const std::size_t slash = dirs.find('/', start);
        const std::string part(dirs.substr(start, slash == std::string_view::npos ? slash : slash - start));
        // The user's default mode: the folder the caller builds in keeps them private, and
        // copies taken from them later are not.
        if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
            ok = false;
            break;
        }
        // O_NOFOLLOW with O_DIRECTORY: a link (to a folder or not) fails here.
        const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        // The parent is already closed here, so a failed open leaves nothing to release. An
        // existing plain file gets past mkdirat as EEXIST and is stopped by this open.
        current = next;
        if (current < 0) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (current >= 0) ::close(current);
    return ok;
}

}  // namespace koc
