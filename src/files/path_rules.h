#pragma once
// Names and relative paths that cross a file connection, in both directions. A device is not
// trusted to send sensible names, and a local folder may hold names the device cannot take,
// so every relative path of a tree passes isSafeRelativePath whichever side made it.
//
// Relative paths use '/' only; local paths are split at '/', names from the device at '/'
// and '\'. Pure functions except makeDirectoriesAt, which touches the disk only through a
// directory descriptor and never follows a link. Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace koc {

// One item of an outgoing folder tree (also a checked offer manifest).
struct TreeEntry {
    std::string localPath;     // the local file; empty for a directory
    std::string relativePath;  // '/'-separated path inside the tree
    std::uint64_t size = 0;    // 0 for a directory
    bool isDirectory = false;
};

inline constexpr std::size_t kMaxNameBytes = 255;          // one name or path part
inline constexpr std::size_t kMaxRelativePathBytes = 4096;
inline constexpr std::size_t kMaxPathParts = 32;
inline constexpr std::size_t kMaxTreeEntries = 20;
inline constexpr std::uint64_t kMaxTransferBytes = 209'715'200;  // 200 MiB

// True when `stem` (a name part up to its first '.') is one of the 30 device names that a
// Windows disk reserves, compared without regard to ASCII case.
bool isReservedDeviceName(std::string_view stem);

// 1..4096 bytes, no leading '/', no '\', ':' or NUL, at most 32 parts, each non-empty, not
// "." or "..", at most 255 bytes, not ending in '.' or ' ', without control bytes, DEL or
// any of "*<>?|, and not a reserved device name.
bool isSafeRelativePath(std::string_view path);

// The text after the last '/' or '\'; the whole text when there is neither.
std::string baseName(std::string_view path);

// A name the device announced, made creatable: its base name, control bytes and "*:<>?|
// replaced by '_', trailing dots and spaces removed, cut to 255 bytes on a UTF-8 boundary;
// "ko_file" when nothing is left.
std::string safeReceiveFileName(std::string_view name);

// The n-th free-name candidate "stem (n)extension" within 255 bytes: the stem is cut on a
// UTF-8 boundary to make room for the number, so a colliding name near the limit still gets
// a candidate that can be created.
std::string numberedName(std::string_view stem, std::string_view extension, int n);

// Equality ignoring case, as the device's file system compares: false when `a` is empty.
bool pathEqualsIgnoreCase(std::string_view a, std::string_view b);

// Checks an outgoing tree (or an offered manifest): at most 20 entries and 200 MiB, safe and
// unique paths, directories without a local path or size, files with one, sizes adding up
// to `totalBytes`, every parent an entry that is a directory.
bool validateTreeEntries(const std::vector<TreeEntry>& entries, std::uint64_t totalBytes);

// Creates the directories of `relativePath` below the directory open at `rootFd`: every part
// when `includeLast`, else all but the last. Each part is opened with O_NOFOLLOW, so a link
// anywhere stops the walk and nothing is created through it. False on a failure; what was
// created before stays (the caller removes its staging folder as a whole).
bool makeDirectoriesAt(int rootFd, std::string_view relativePath, bool includeLast);

}  // namespace koc
