// FileMount over the low-level API of libfuse 3: inodes of our own, a request pool of our own
// (so that stopping never depends on the kernel ending a read of the device), and the stale
// mount of a killed run found through /proc/self/mountinfo under the slot's lock file.
#define FUSE_USE_VERSION 35
#include "platform/file_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/thread_start.h"

extern char** environ;

namespace koc::platform {

namespace {

constexpr double kEntryTimeoutSeconds = 60.0;  // entries never change; removal invalidates
constexpr int kMountSlots = 8;
constexpr int kFirstThreads = 2;

bool isPlainName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// /proc/self/mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The device ("major:minor") of what this process's mount table shows at `path` (the last
// mount there, which is what the path reaches), or empty when nothing is mounted there. Reads
// the table only: nothing here asks a file system, so a mount that no longer answers cannot
// hold the caller up.
std::string mountedDevice(const std::string& path) {
    std::string found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && unescapeMountField(point) == path) found = device;
    }
    return found;
}

bool isMountPoint(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOTCONN) return true;  // a server that died
    return !mountedDevice(path).empty();
}

std::string findInPath(const char* program) {
    std::string dirs = "/usr/local/bin:/usr/bin:/bin";
    if (const char* path = std::getenv("PATH"); path && *path) dirs = std::string(path) + ":" + dirs;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Detaches the mount at `path`: directly as root, else through the setuid helper.
bool detachMount(const std::string& path) {
    if (::geteuid() == 0) return ::umount2(path.c_str(), MNT_DETACH) == 0;
    const std::string helper = findInPath("fusermount3");
    if (helper.empty()) return false;
    std::vector<std::string> args = {helper, "-u", "-q", "-z", "--", path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mounts of this process that are up (mount point, device), for detachFileMountsForExit.
// Its lock is held for edits of the list only, never across a mount, an unmount or a request,
// so a teardown that hangs cannot hold it.
std::mutex g_liveMountsMutex;
std::vector<std::pair<std::string, std::string>> g_liveMounts;

// Makes `path` a folder of ours that nobody else may enter; false when something else is there
// (a link, a file, another user's folder). Only its owner could have put anything inside a
// folder of ours, so a wider mode is narrowed rather than refused.
bool ensurePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

struct FileMount::Impl {
    struct Node {
        fuse_ino_t parent = FUSE_ROOT_ID;
        bool isDirectory = true;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        std::map<std::string, fuse_ino_t> children;  // name order is the listing order
        std::shared_ptr<MountSource> source;         // null for the root
        std::size_t index = 0;                       // the entry's index in its folder
    };
    struct InflightRead {
        std::shared_ptr<std::atomic<bool>> interrupted;
        std::shared_ptr<MountSource> source;
    };

    Options options;
    std::string mountPoint;
    std::string device;  // ours in the mount table, "major:minor"
    int lockFd = -1;
    fuse_session* session = nullptr;
    int wakeFd = -1;
    std::int64_t startTime = 0;
    // The request loop stopped by itself (the connection ended: unmounted, or aborted), not
    // by close(). Set by the pool's threads, read by alive().
    std::atomic<bool> loopEnded{false};

    // Guards every field below.
    std::mutex mutex;
    std::unordered_map<fuse_ino_t, Node> nodes;
    fuse_ino_t nextIno = FUSE_ROOT_ID + 1;  // never reused: the kernel may still name an old one
    std::uint64_t nextRead = 1;
    std::unordered_map<std::uint64_t, InflightRead> inflight;
    std::vector<std::thread> threads;
    int idleThreads = 0;
    bool closed = false;

    ~Impl();
    void startWorker();  // under mutex
    void worker();
    void fillAttr(fuse_ino_t ino, const Node& node, struct stat* st) const;

    static Impl* of(fuse_req_t req) { return static_cast<Impl*>(fuse_req_userdata(req)); }
    static void onInit(void* userdata, fuse_conn_info* conn);
    static void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    static void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    static void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    static void onInterrupt(fuse_req_t req, void* data);
};

FileMount::Impl::~Impl() {
    if (session) fuse_session_destroy(session);
    if (wakeFd >= 0) ::close(wakeFd);
    if (lockFd >= 0) ::close(lockFd);
}

void FileMount::Impl::fillAttr(fuse_ino_t ino, const Node& node, struct stat* st) const {
    *st = {};
    st->st_ino = ino;
    st->st_mode = node.isDirectory ? (S_IFDIR | 0555) : (S_IFREG | 0444);
    st->st_nlink = node.isDirectory ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    st->st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
    st->st_blksize = 65536;
    st->st_uid = ::geteuid();
    st->st_gid = ::getegid();
    st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = node.mtime;
}

void FileMount::Impl::onInit(void*, fuse_conn_info* conn) {
    // Replies are small copies from the cache file; the splice paths would only add pipes.
    conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
}

void FileMount::Impl::onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Impl* self = of(req);
    fuse_entry_param e{};
    {
        std::lock_guard lock(self->mutex);
        const auto p = self->nodes.find(parent);
        if (p == self->nodes.end() || !p->second.isDirectory) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const auto c = p->second.children.find(name);
        if (c == p->second.children.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        e.ino = c->second;
        e.generation = 1;
        self->fillAttr(c->second, self->nodes.at(c->second), &e.attr);
    }
    e.attr_timeout = kEntryTimeoutSeconds;
    e.entry_timeout = kEntryTimeoutSeconds;
    fuse_reply_entry(req, &e);
}

void FileMount::Impl::onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Impl* self = of(req);
    struct stat st {};
    {
        std::lock_guard lock(self->mutex);
        const auto n = self->nodes.find(ino);
        if (n == self->nodes.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        self->fillAttr(ino, n->second, &st);
    }
    // The root's listing changes with every folder added or removed.
    fuse_reply_attr(req, &st, ino == FUSE_ROOT_ID ? 0.0 : kEntryTimeoutSeconds);
}

void FileMount::Impl::onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* self = of(req);
    {
        std::lock_guard lock(self->mutex);
        const auto n = self->nodes.find(ino);
        if (n == self->nodes.end() || !n->second.isDirectory) {
            fuse_reply_err(req, n == self->nodes.end() ? ENOENT : ENOTDIR);
            return;
        }
    }
    fuse_reply_open(req, fi);
}

void FileMount::Impl::onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Impl* self = of(req);
    // The whole listing is made on every call and the caller's window cut from it: a folder
    // holds at most a few dozen names.
    std::string buffer;
    const auto add = [&](const std::string& name, fuse_ino_t child, bool directory) {
        struct stat st {};
        st.st_ino = child;
        st.st_mode = directory ? S_IFDIR : S_IFREG;
        const std::size_t need = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
        const std::size_t at = buffer.size();
        buffer.resize(at + need);
        fuse_add_direntry(req, buffer.data() + at, need, name.c_str(), &st, static_cast<off_t>(at + need));
    };
    {
        std::lock_guard lock(self->mutex);
        const auto n = self->nodes.find(ino);
        if (n == self->nodes.end() || !n->second.isDirectory) {
            fuse_reply_err(req, n == self->nodes.end() ? ENOENT : ENOTDIR);
            return;
        }
        add(".", ino, true);
        add("..", n->second.parent, true);
        for (const auto& [name, child] : n->second.children) add(name, child, self->nodes.at(child).isDirectory);
    }
    if (off < 0 || static_cast<std::size_t>(off) >= buffer.size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, buffer.data() + off, std::min(size, buffer.size() - static_cast<std::size_t>(off)));
}

void FileMount::Impl::onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Impl* self = of(req);
    {
        std::lock_guard lock(self->mutex);
        const auto n = self->nodes.find(ino);
        if (n == self->nodes.end()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (n->second.isDirectory) {
            fuse_reply_err(req, EISDIR);
            return;
        }
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Reads come to us as the program made them, past the page cache: the kernel's read-ahead
    // would make a small read wait for bytes far beyond it, and after a failed read-ahead it
    // asks again, so a program could meet the end of a wait twice or not see our EIO at all.
    // Nothing is written, so a close has nothing to flush and never waits for us (not even
    // when we are gone).
    fi->direct_io = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void FileMount::Impl::onInterrupt(fuse_req_t req, void* data) {
    Impl* self = of(req);
    const auto id = reinterpret_cast<std::uintptr_t>(data);
    std::shared_ptr<MountSource> source;
    {
        std::lock_guard lock(self->mutex);
        const auto it = self->inflight.find(id);
        if (it == self->inflight.end()) return;  // answered already
        it->second.interrupted->store(true);
        source = it->second.source;
    }
    source->wake();
}

void FileMount::Impl::onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Impl* self = of(req);
    InflightRead read{std::make_shared<std::atomic<bool>>(false), nullptr};
    std::size_t index = 0;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(self->mutex);
        const auto n = self->nodes.find(ino);
        if (n == self->nodes.end() || n->second.isDirectory || !n->second.source) {
            fuse_reply_err(req, n == self->nodes.end() ? EIO : EISDIR);
            return;
        }
        read.source = n->second.source;
        index = n->second.index;
        id = self->nextRead++;
        self->inflight.emplace(id, read);
    }
    // The interrupt carries the read's number, not a pointer: it may come after the reply.
    fuse_req_interrupt_func(req, &Impl::onInterrupt, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    const long got = off < 0 ? -EINVAL
                             : read.source->read(index, static_cast<std::uint64_t>(off), size, buffer.data(),
                                                 *read.interrupted);
    {
        std::lock_guard lock(self->mutex);
        self->inflight.erase(id);
    }
    if (got < 0) fuse_reply_err(req, static_cast<int>(-got));
    else fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(got));
}

void FileMount::Impl::startWorker() {
    try {
        threads.push_back(startThread([this] { worker(); }));
        ++idleThreads;
    } catch (const std::system_error&) {
        // The threads that run keep serving.
    }
}

void FileMount::Impl::worker() {
    nameThisThread("koc-file-mount");
    const int fd = fuse_session_fd(session);
    fuse_buf buf{};
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            loopEnded.store(true);
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {  // unmounted from outside
            loopEnded.store(true);
            break;
        }
        const int res = fuse_session_receive_buf(session, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;  // another thread took the request
        if (res <= 0) {
            loopEnded.store(true);
            break;
        }
        {
            std::lock_guard lock(mutex);
            --idleThreads;
            if (idleThreads == 0 && !closed && static_cast<int>(threads.size()) < options.maxThreads) startWorker();
        }
        fuse_session_process_buf(session, &buf);
        std::lock_guard lock(mutex);
        ++idleThreads;
    }
    std::free(buf.mem);
}

FileMount::FileMount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileMount::~FileMount() { close(); }

const std::string& FileMount::mountPoint() const { return impl_->mountPoint; }

bool FileMount::alive(std::string* why) const {
    const Impl& m = *impl_;
    std::string reason;
    if (m.loopEnded.load()) reason = "its request loop ended";
    else if (mountedDevice(m.mountPoint) != m.device) reason = "it is no longer mounted at " + m.mountPoint;
    if (!reason.empty() && why) *why = reason;
    return reason.empty();
}

std::shared_ptr<FileMount> FileMount::open(const Options& options, std::string& reason) {
    if (::access(options.device.c_str(), F_OK) != 0) {
        reason = "no " + options.device;
        return nullptr;
    }
    if (const int probe = ::open(options.device.c_str(), O_RDWR | O_CLOEXEC); probe >= 0) {
        ::close(probe);
    } else {
        reason = options.device + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    if (::geteuid() != 0 && findInPath("fusermount3").empty()) {
        reason = "no fusermount3";
        return nullptr;
    }
    std::string root = options.root;
    if (root.empty()) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (runtime && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) root = runtime;
        else root = options.fallbackRoot;
    }
    char resolved[PATH_MAX];
    if (root.empty() || !::realpath(root.c_str(), resolved)) {
        reason = "no folder for the mount";
        return nullptr;
    }
    const std::string base = std::string(resolved) + "/KoWinClient";
    if (!ensurePrivateFolder(base)) {
        reason = base + " is not a private folder of this user";
        return nullptr;
    }

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (impl->options.maxThreads < kFirstThreads) impl->options.maxThreads = kFirstThreads;
    for (int slot = 0; slot < kMountSlots && impl->mountPoint.empty(); ++slot) {
        const std::string point = base + (slot == 0 ? "/files" : "/files-" + std::to_string(slot));
        const int lockFd = ::open((point + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) continue;
        if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {  // a live instance serves this slot
            ::close(lockFd);
            continue;
        }
        // Left mounted by a run that was killed: nobody serves it, so it only gives errors.
        for (int layer = 0; layer < 4 && isMountPoint(point); ++layer) (void)detachMount(point);
        if (isMountPoint(point) || !ensurePrivateFolder(point)) {
            ::close(lockFd);
            continue;
        }
        impl->lockFd = lockFd;
        impl->mountPoint = point;
    }
    if (impl->mountPoint.empty()) {
        reason = "no free mount folder under " + base;
        return nullptr;
    }

    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = &Impl::onInit;
        o.lookup = &Impl::onLookup;
        o.getattr = &Impl::onGetattr;
        o.opendir = &Impl::onOpendir;
        o.readdir = &Impl::onReaddir;
        o.open = &Impl::onOpen;
        o.read = &Impl::onRead;
        return o;
    }();
    std::string program = "koc-files";
    std::string dashO = "-o";
    std::string mountOptions = "ro,default_permissions,fsname=KoWinClient,subtype=files";
    char* argv[] = {program.data(), dashO.data(), mountOptions.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    impl->session = fuse_session_new(&args, &ops, sizeof(ops), impl.get());
    fuse_opt_free_args(&args);
    if (!impl->session) {
        reason = "the file system session could not be made";
        return nullptr;
    }
    if (fuse_session_mount(impl->session, impl->mountPoint.c_str()) != 0) {
        reason = "mount refused at " + impl->mountPoint;
        return nullptr;
    }
    // How the mount is told apart later from nothing, or from another file system, there.
    impl->device = mountedDevice(impl->mountPoint);
    if (impl->device.empty()) {
        fuse_session_unmount(impl->session);
        reason = "the mount does not show in the mount table at " + impl->mountPoint;
        return nullptr;
    }
    const int fd = fuse_session_fd(impl->session);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        fuse_session_unmount(impl->session);
        reason = "the request loop could not be prepared";
        return nullptr;
    }
    impl->startTime = static_cast<std::int64_t>(::time(nullptr));
    impl->nodes[FUSE_ROOT_ID] = Impl::Node{FUSE_ROOT_ID, true, 0, impl->startTime, {}, nullptr, 0};
    {
        std::lock_guard lock(impl->mutex);
        for (int i = 0; i < kFirstThreads; ++i) impl->startWorker();
        if (impl->threads.empty()) {
            fuse_session_unmount(impl->session);
            reason = "no thread for the request loop";
            return nullptr;
        }
    }
    {
        std::lock_guard lock(g_liveMountsMutex);
        g_liveMounts.emplace_back(impl->mountPoint, impl->device);
    }
    return std::shared_ptr<FileMount>(new FileMount(std::move(impl)));
}

std::string FileMount::addFolder(const std::string& name, const std::vector<MountEntry>& entries,
                                 std::int64_t mtime, std::shared_ptr<MountSource> source, std::string& reason) {
    Impl& m = *impl_;
    if (!isPlainName(name) || !source) {
        reason = "not a folder name";
        return {};
    }
    // Built apart and put in place in one step, so a lookup never meets half a folder.
    std::map<std::string, std::size_t> byPath;  // path -> position in `entries`
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& path = entries[i].path;
        const std::size_t slash = path.rfind('/');
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!isPlainName(leaf) || byPath.count(path) != 0) {
            reason = "an unsafe or repeated name";
            return {};
        }
        if (slash != std::string::npos) {
            const auto parent = byPath.find(path.substr(0, slash));
            if (parent == byPath.end() || !entries[parent->second].isDirectory) {
                reason = "an entry without its folder";
                return {};
            }
        }
        byPath[path] = i;
    }
    std::lock_guard lock(m.mutex);
    Impl::Node& root = m.nodes.at(FUSE_ROOT_ID);
    if (m.closed || root.children.count(name) != 0) {
        reason = m.closed ? "the mount is closed" : "the folder exists";
        return {};
    }
    const fuse_ino_t top = m.nextIno++;
    m.nodes[top] = Impl::Node{FUSE_ROOT_ID, true, 0, mtime, {}, source, 0};
    std::vector<fuse_ino_t> inos(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& path = entries[i].path;
        const std::size_t slash = path.rfind('/');
        const fuse_ino_t parent = slash == std::string::npos ? top : inos[byPath.at(path.substr(0, slash))];
        inos[i] = m.nextIno++;
        m.nodes[inos[i]] = Impl::Node{parent, entries[i].isDirectory, entries[i].isDirectory ? 0 : entries[i].size,
                                      mtime, {}, source, i};
        m.nodes.at(parent).children[slash == std::string::npos ? path : path.substr(slash + 1)] = inos[i];
    }
    root.children[name] = top;
    root.mtime = static_cast<std::int64_t>(::time(nullptr));
    return m.mountPoint + "/" + name;
}

void FileMount::removeFolder(const std::string& name) {
    Impl& m = *impl_;
    std::shared_ptr<MountSource> source;
    {
        std::lock_guard lock(m.mutex);
        const auto it = m.nodes.at(FUSE_ROOT_ID).children.find(name);
        if (it == m.nodes.at(FUSE_ROOT_ID).children.end()) return;
        source = m.nodes.at(it->second).source;
    }
    source->abandon();
    bool closed = false;
    {
        std::lock_guard lock(m.mutex);
        Impl::Node& root = m.nodes.at(FUSE_ROOT_ID);
        const auto it = root.children.find(name);
        if (it == root.children.end()) return;
        std::vector<fuse_ino_t> doomed{it->second};
        for (std::size_t i = 0; i < doomed.size(); ++i)
            for (const auto& [child, ino] : m.nodes.at(doomed[i]).children) doomed.push_back(ino);
        for (const fuse_ino_t ino : doomed) m.nodes.erase(ino);
        root.children.erase(it);
        root.mtime = static_cast<std::int64_t>(::time(nullptr));
        closed = m.closed;
    }
    // The kernel drops the folder and everything cached below it; pool threads are free to
    // answer what it asks meanwhile, since every wait of the source has ended.
    if (!closed) (void)fuse_lowlevel_notify_inval_entry(m.session, FUSE_ROOT_ID, name.c_str(), name.size());
}

void FileMount::close() {
    Impl& m = *impl_;
    std::vector<std::shared_ptr<MountSource>> sources;
    {
        std::lock_guard lock(m.mutex);
        if (m.closed) return;
        m.closed = true;
        for (const auto& [name, ino] : m.nodes.at(FUSE_ROOT_ID).children) sources.push_back(m.nodes.at(ino).source);
    }
    for (const auto& source : sources) source->abandon();
    const std::uint64_t one = 1;
    (void)!::write(m.wakeFd, &one, sizeof one);
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(m.mutex);
            if (m.threads.empty()) break;
            t = std::move(m.threads.back());
            m.threads.pop_back();
        }
        t.join();
    }
    // Closing the device ends the connection: a program still holding a file open gets
    // errors, and the detach needs nothing from us.
    fuse_session_unmount(m.session);
    // A connection that ended without its unmount (aborted) would stay behind as a dead folder.
    if (mountedDevice(m.mountPoint) == m.device) (void)detachMount(m.mountPoint);
    ::rmdir(m.mountPoint.c_str());
    std::lock_guard lock(g_liveMountsMutex);
    std::erase(g_liveMounts, std::pair(m.mountPoint, m.device));
}

std::vector<ExitDetach> detachFileMountsForExit() {
    std::vector<std::pair<std::string, std::string>> mounts;
    {
        std::lock_guard lock(g_liveMountsMutex);
        mounts = g_liveMounts;
    }
    std::vector<ExitDetach> done;
    for (const auto& [point, device] : mounts)
        if (mountedDevice(point) == device) done.push_back({point, detachMount(point)});
    return done;
}

}  // namespace koc::platform
