#pragma once
// Disk operations below a directory descriptor, none of which follows a link: what the
// receive side uses so that a name from the device can only ever land inside its folder.

#include <string>

namespace koc {

// Opens `path` as a directory (the last part not a link); -1 on failure.
int openDirectoryNoFollow(const std::string& path);
// Something (a link counts) stands at `name` below `dirFd`.
bool entryExistsAt(int dirFd, const std::string& name);
// Removes `name` below `dirFd`: a directory with everything in it, anything else (a link
// included) as an entry of its own. False when something stays.
bool removeTreeAt(int dirFd, const std::string& name);

}  // namespace koc
