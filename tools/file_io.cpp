#include "tools/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace thulcara::tool {

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string systemError(int code) { return std::strerror(code); }

// A descriptor of path opened for reading (retried when a signal interrupts
// the open), or -1 with error set.
int openForReading(const std::string& path, std::string& error) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) error = "cannot open " + quoted(path) + ": " + systemError(errno);
    return fd;
}

/// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    /// Closes now; false (errno set) when close reports an error, which for
    /// a file being written can be the first report of a failed write.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Temporary files being written, for the signal handler: a fixed table of
// slots, each claimed with an atomic exchange, so that the handler reads
// only complete paths and needs no lock (it may run on any thread, at any
// point between two instructions of the code below).
constexpr std::size_t kTemporarySlots = 64;
constexpr std::size_t kTemporaryPathLimit = 4096;
enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };
struct TemporarySlot {
    std::atomic<int> state{kFree};
    char path[kTemporaryPathLimit];
};
TemporarySlot gTemporaries[kTemporarySlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

/// A temporary file registered for removal on a signal, removed when it goes
/// out of scope unless it was renamed.
class Temporary {
public:
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { discard(); }

    /// Creates a new file in directory named after base; false (errno set)
    /// when none can be created.
    bool create(const std::string& directory, const std::string& base, mode_t mode) {
        std::random_device entropy;
        std::mt19937_64 generator((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
                                  static_cast<std::uint64_t>(::getpid()));
        static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = directory + "." + base + ".tmp-";
            std::uint64_t bits = generator();
            for (int i = 0; i < 12; ++i) {
                name += kDigits[bits % 36];
                bits /= 36;
            }
            // Registered before it exists, so that no moment passes with the
            // file present and unknown to the handler.
            claim(name);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(name);
                return true;
            }
            const int error = errno;
            release();
            if (error != EEXIST) {
                errno = error;
                return false;
            }
        }
        errno = EEXIST;
        return false;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    /// Renames the file over target; false (errno set) on failure.
    bool renameTo(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        release();
        return true;
    }

    void discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            path_.clear();
        }
        release();
    }

private:
    void claim(const std::string& name) {
        if (name.size() >= kTemporaryPathLimit) {
            return;  // not protected against signals; still removed on failure
        }
        for (std::size_t i = 0; i < kTemporarySlots; ++i) {
            int expected = kFree;
            if (gTemporaries[i].state.compare_exchange_strong(expected, kFilling)) {
                std::memcpy(gTemporaries[i].path, name.c_str(), name.size() + 1);
                gTemporaries[i].state.store(kArmed);
                slot_ = static_cast<int>(i);
                return;
            }
        }
    }
    void release() {
        if (slot_ >= 0) {
            gTemporaries[slot_].state.store(kFree);
            slot_ = -1;
        }
    }

    int fd_ = -1;
    int slot_ = -1;
    std::string path_;
};

extern "C" void removeTemporariesAndReraise(int signal) {
    const int savedErrno = errno;
    for (TemporarySlot& slot : gTemporaries) {
        if (slot.state.load() == kArmed) {
            ::unlink(slot.path);
        }
    }
    // The default action (termination) once the handler returns, so that
    // the parent sees the signal as the cause.
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    errno = savedErrno;
}

/// How a target is written.
enum class TargetKind { Replace, InPlace, StandardOutput };

/// Classifies path (see the file comment); false with error (out) set when
/// it is refused.
bool classifyTarget(const std::string& path, TargetKind& kind, mode_t& mode, bool& exists,
                    std::string& error) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            kind = TargetKind::Replace;
            exists = false;
            return true;
        }
        error = "cannot write " + quoted(path) + ": " + systemError(errno);
        return false;
    }
    exists = true;
    mode = status.st_mode & 0777;
    if (S_ISREG(status.st_mode)) {
        kind = TargetKind::Replace;
        return true;
    }
    const bool link = S_ISLNK(status.st_mode);
    if (link && ::stat(path.c_str(), &status) != 0) {
        error = "cannot write " + quoted(path) + ": a symbolic link to nothing (" +
                systemError(errno) + ")";
        return false;
    }
    // The tool's own standard output under another name (/dev/stdout, or a
    // file it was redirected to): written through descriptor 1, so that it
    // and the report that follows share one file offset.
    struct stat output {};
    if (::fstat(1, &output) == 0 && output.st_dev == status.st_dev &&
        output.st_ino == status.st_ino) {
        kind = TargetKind::StandardOutput;
        return true;
    }
    if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode) || (link && S_ISREG(status.st_mode))) {
        kind = TargetKind::InPlace;
        return true;
    }
    const char* what = S_ISDIR(status.st_mode)   ? "is a directory"
                       : S_ISBLK(status.st_mode) ? "is a block device"
                       : S_ISSOCK(status.st_mode) ? "is a socket"
                                                 : "is not a file the tool writes";
    error = "cannot write " + quoted(path) + ": it " + what;
    return false;
}

/// The directory part of path with its trailing '/', or "" for the current
/// directory, and the last component.
void splitPath(const std::string& path, std::string& directory, std::string& base) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory.clear();
        base = path;
    } else {
        directory = path.substr(0, slash + 1);
        base = path.substr(slash + 1);
    }
}

}  // namespace

namespace {

// The files mapped at this moment, for the SIGBUS handler: a fixed table of
// slots (the handler may only read lock-free atomics and call
// async-signal-safe functions), one per mapping, each with the message that
// names its file. A fleet run maps one log per worker at a time.
constexpr int kMappedSlots = 64;
struct MappedSlot {
    std::atomic<bool> used{false};
    std::atomic<const char*> begin{nullptr};  // published last, withdrawn first
    std::size_t size = 0;
    char message[512] = {};
    std::size_t length = 0;
};
MappedSlot mappedSlots[kMappedSlots];
std::once_flag busHandlerInstalled;
std::atomic<bool> busHandlerReady{false};
static_assert(std::atomic<const char*>::is_always_lock_free, "the signal handler needs lock-free slots");

// A fault in a mapped log: its message, status 2 (an input that cannot be
// read). Any other SIGBUS takes its default action.
extern "C" void reportMappedFault(int signal, siginfo_t* info, void*) {
    const char* address = static_cast<const char*>(info->si_addr);
    for (MappedSlot& slot : mappedSlots) {
        const char* begin = slot.begin.load(std::memory_order_acquire);
        if (begin != nullptr && address >= begin && address < begin + slot.size) {
            const ssize_t written = ::write(2, slot.message, slot.length);
            (void)written;
            ::_exit(2);
        }
    }
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

MappedFile::~MappedFile() {
    if (slot_ >= 0) {
        mappedSlots[slot_].begin.store(nullptr, std::memory_order_release);
        mappedSlots[slot_].used.store(false, std::memory_order_release);
    }
    if (data_ != nullptr) ::munmap(data_, size_);
}

bool MappedFile::open(const std::string& path, std::string& error) {
    const int fd = openForReading(path, error);
    if (fd < 0) return false;
    Descriptor file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        if (S_ISDIR(status.st_mode)) error = "cannot read " + quoted(path) + ": it is a directory";
        return false;
    }
    std::call_once(busHandlerInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = reportMappedFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        busHandlerReady.store(::sigaction(SIGBUS, &action, nullptr) == 0);
    });
    const bool handler = busHandlerReady.load();
    int slot = -1;
    for (int k = 0; k < kMappedSlots && handler; ++k) {
        if (!mappedSlots[k].used.exchange(true, std::memory_order_acq_rel)) {
            slot = k;
            break;
        }
    }
    if (slot < 0) return false;  // no slot (or no handler): read the file instead
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        mappedSlots[slot].used.store(false, std::memory_order_release);
        return false;
    }
    (void)::madvise(data, size, MADV_SEQUENTIAL);  // read front to back, once
    MappedSlot& entry = mappedSlots[slot];
    const std::string message = "thulcara-hsi: cannot read " + quoted(path) +
                                ": Input/output error (or the file shrank while it was read)\n";
    entry.length = std::min(message.size(), sizeof entry.message);
    std::memcpy(entry.message, message.data(), entry.length);
    entry.size = size;
    entry.begin.store(static_cast<const char*>(data), std::memory_order_release);
    slot_ = slot;
    data_ = data;
    size_ = size;
    return true;
}

std::string_view MappedFile::text() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<const char*>(data_), size_);
}

void MappedFile::release(std::size_t begin, std::size_t end) {
    if (data_ == nullptr) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, size_);
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = end / page * page;
    if (first >= last) return;
    (void)::madvise(static_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

void releasePages(std::string& text, std::size_t begin, std::size_t end) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    end = std::min(end, text.size());
    if (begin >= end) return;
    const auto base = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (base + begin + page - 1) / page * page;
    const std::uintptr_t last = (base + end) / page * page;
    if (first >= last) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool readTextFile(const std::string& path, std::string& content, std::string& error) {
    const int fd = openForReading(path, error);
    if (fd < 0) return false;
    Descriptor file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = "cannot read " + quoted(path) + ": " + systemError(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "cannot read " + quoted(path) + ": it is a directory";
        return false;
    }
    std::string text;
    // A regular file is read straight into the text, its size first; then,
    // and for any other file, to the end through a small buffer.
    std::size_t filled = 0;
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        text.resize(static_cast<std::size_t>(status.st_size));
        while (filled < text.size()) {
            const ssize_t count = ::read(fd, text.data() + filled, text.size() - filled);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = "cannot read " + quoted(path) + ": " + systemError(errno) + " after " +
                        std::to_string(filled) + " bytes";
                return false;
            }
            if (count == 0) {
                break;
            }
            filled += static_cast<std::size_t>(count);
        }
        text.resize(filled);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read " + quoted(path) + ": " + systemError(errno) + " after " +
                    std::to_string(text.size()) + " bytes";
            return false;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    content = std::move(text);
    return true;
}

OutputFiles::~OutputFiles() = default;

void OutputFiles::add(std::string path, std::string content) {
    entries_.push_back({std::move(path), std::move(content)});
}

bool OutputFiles::commit(std::string& error) {
    const std::size_t count = entries_.size();
    std::vector<TargetKind> kinds(count, TargetKind::Replace);
    std::vector<Temporary> temporaries(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& path = entries_[i].path;
        for (std::size_t j = 0; j < i; ++j) {
            if (entries_[j].path == path) {
                error = "cannot write " + quoted(path) + ": it is named for two outputs";
                return false;
            }
        }
        mode_t mode = 0666;
        bool exists = false;
        if (!classifyTarget(path, kinds[i], mode, exists, error)) {
            return false;
        }
        if (kinds[i] != TargetKind::Replace) {
            continue;
        }
        std::string directory;
        std::string base;
        splitPath(path, directory, base);
        if (base.empty()) {
            error = "cannot write " + quoted(path) + ": no file name";
            return false;
        }
        Temporary& temporary = temporaries[i];
        if (!temporary.create(directory, base, exists ? mode : 0666)) {
            error = "cannot write " + quoted(path) + ": " + systemError(errno);
            return false;
        }
        // The umask applied at creation; an existing target's bits are kept
        // exactly.
        if (exists && ::fchmod(temporary.fd(), mode) != 0) {
            error = "cannot write " + quoted(path) + ": " + systemError(errno);
            return false;
        }
        if (!writeAll(temporary.fd(), entries_[i].content) || !temporary.close()) {
            error = "cannot write " + quoted(path) + ": " + systemError(errno);
            return false;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (kinds[i] == TargetKind::StandardOutput) {
            // What the process already put into standard output's buffer
            // goes first.
            if (std::fflush(stdout) != 0 || !writeAll(1, entries_[i].content)) {
                error = "cannot write " + quoted(entries_[i].path) + ": " + systemError(errno);
                return false;
            }
            continue;
        }
        if (kinds[i] != TargetKind::InPlace) {
            continue;
        }
        const std::string& path = entries_[i].path;
        int fd = -1;
        do {
            // No O_CREAT: the target exists and is written as it is. A
            // regular file behind a symbolic link is truncated first, as a
            // shell redirection would.
            struct stat status {};
            const bool regular = ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
            fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_TRUNC : 0));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = "cannot write " + quoted(path) + ": " + systemError(errno);
            return false;
        }
        Descriptor file(fd);
        if (!writeAll(fd, entries_[i].content) || !file.close()) {
            error = "cannot write " + quoted(path) + ": " + systemError(errno);
            return false;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (kinds[i] == TargetKind::Replace && !temporaries[i].renameTo(entries_[i].path)) {
            error = "cannot write " + quoted(entries_[i].path) + ": " + systemError(errno);
            return false;
        }
    }
    entries_.clear();
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    OutputFiles files;
    files.add(path, content);
    return files.commit(error);
}

void removeTemporariesOnSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndReraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

void reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor: this one.
            const int opened = ::open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                ::close(opened);
            }
        }
    }
}

std::string displayText(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const bool control = byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
            if (control || byte == 0x7f) {
                out += kReplacement;
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // Length and smallest second byte range of a well-formed sequence
        // (no overlong forms, no surrogates, nothing above U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            low = byte == 0xE0 ? 0xA0 : 0x80;
            high = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            low = byte == 0xF0 ? 0x90 : 0x80;
            high = byte == 0xF4 ? 0x8F : 0xBF;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (valid) {
            // C1 controls (U+0080–U+009F) are discouraged in XML text, and
            // U+FFFE and U+FFFF are not characters there.
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const bool c1 = byte == 0xC2 && second < 0xA0;
            const bool nonCharacter = byte == 0xEF && second == 0xBF &&
                                      static_cast<unsigned char>(text[i + 2]) >= 0xBE;
            if (c1 || nonCharacter) {
                out += kReplacement;
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

}  // namespace thulcara::tool
