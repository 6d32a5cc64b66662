/*
 * Implements a positioned file handle on a POSIX descriptor. Every transfer goes through pread or
 * pwrite at the handle's own pos_, so seeking only changes a number, and copies that share one
 * Descriptor never disturb each other's offset. Reads are served from a 64 KiB read buffer or, for
 * large requests, straight into the caller's memory. Small writes collect in pending_ and reach
 * the file in flushWrites, which reads, copies, close, destruction and non-adjacent writes call
 * first.
 */
#include "reader/core/StoFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "reader/core/StoException.h"

// The descriptor shared by a handle and its copies; closed when the last holder lets go.
struct StoFileHandle::Descriptor {
    int fd;
    bool owned;
    Descriptor(int fd, bool owned)
        : fd(fd)
        , owned(owned)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        // Only a descriptor handed over to the handle is closed; a merely wrapped one stays open
        // for its owner.
        if (owned && fd >= 0) ::close(fd);
    }
};

namespace {

int openFlagsForModes(const std::string& modes)
{
    bool plus = modes.find('+') != std::string::npos;
    // An empty mode counts as "r", and any first letter other than w or a opens for reading. The
    // "b" flag has no effect, and "a+" gives O_RDWR | O_CREAT.
    switch (modes.empty() ? 'r' : modes[0]) {
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        // No O_APPEND is used: appending is one seek to the end after opening, so later seeks can
        // still write anywhere.
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    default:
        return plus ? O_RDWR : O_RDONLY;
    }
}

} // namespace

std::shared_ptr<StoFileHandle> StoFileHandle::fileHandleForReadingAtPath(const std::string& path)
{
    return fileHandleForPath(path, "rb");
}

std::shared_ptr<StoFileHandle> StoFileHandle::fileHandleForWritingAtPath(const std::string& path)
{
    return fileHandleForPath(path, "wb");
}

std::shared_ptr<StoFileHandle> StoFileHandle::fileHandleForPath(
    const std::string& path, const std::string& modes)
{
    // An empty path yields a null handle rather than an exception.
    if (path.empty()) return nullptr;
    int flags = openFlagsForModes(modes);
    int fd;
    // open is retried when a signal interrupts it, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw StoException(StoExceptionName::CannotOpenFile,
            "Error attempting to open file \"" + path + "\" in mode \"" + modes + "\".");
    }
    // The handle owns the descriptor and is writable for every mode except plain reading.
    auto handle = std::make_shared<StoFileHandle>(fd, true, path, (flags & O_ACCMODE) != O_RDONLY);
    if (!modes.empty() && modes[0] == 'a') handle->seekToEndOfFile();
    return handle;
}

StoFileHandle::StoFileHandle(int fd, bool closeOnDealloc, std::string name, bool writable)
    : StoHandle(std::move(name))
    , fd_(std::make_shared<Descriptor>(fd, closeOnDealloc))
    , writable_(writable)
{
}

// The read buffer and pending writes are not copied, so a copy starts with an empty buffer. copy()
// flushes first so that the copy's reads see those writes in the file.
StoFileHandle::StoFileHandle(const StoFileHandle& other)
    : StoHandle(other)
    , fd_(other.fd_)
    , writable_(other.writable_)
    , pos_(other.pos_)
    , pushedback_(other.pushedback_)
    , cachedsize_(other.cachedsize_)
{
}

StoFileHandle::~StoFileHandle()
{
    // Pending writes are flushed on destruction; a failure there goes unreported.
    try {
        flushWrites();
    } catch (...) {
        // A destructor cannot report it; callers that care close() explicitly.
    }
}

std::shared_ptr<StoHandle> StoFileHandle::copy()
{
    flushWrites();
    return std::make_shared<StoFileHandle>(*this);
}

int StoFileHandle::fileDescriptor() const
{
    return fd_ ? fd_->fd : -1;
}

void StoFileHandle::raiseError(int errorNumber)
{
    throw StoException(StoExceptionName::FileError,
        "Error while attempting to read file \"" + name() + "\": " + std::strerror(errorNumber) + ".", 0,
        errorNumber);
}

int StoFileHandle::descriptorOrRaise(const char*)
{
    // After close() fd_ is null, so any later operation raises a file error carrying EBADF.
    if (!fd_ || fd_->fd < 0) raiseError(EBADF);
    return fd_->fd;
}

void StoFileHandle::close()
{
    flushWrites();
    // This drops only this handle's share; the descriptor itself closes once every copy holding it
    // has let go too.
    fd_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    bufferbytes_ = 0;
}

int64_t StoFileHandle::fileSize()
{
    // Only read-only handles trust the cached size. Writable ones flush pending writes and call
    // fstat each time, so the size includes what they wrote.
    if (cachedsize_ >= 0 && !writable_) return cachedsize_;
    flushWrites();
    struct stat st;
    if (::fstat(descriptorOrRaise("fileSize"), &st) != 0) raiseError(errno);
    cachedsize_ = st.st_size;
    return cachedsize_;
}

void StoFileHandle::seekToFileOffset(int64_t offset)
{
    descriptorOrRaise("seekToFileOffset:");
    if (offset < 0) raiseError(EINVAL);
    // No system seek is needed because every transfer passes pos_ explicitly. The read buffer
    // stays valid since it is keyed by bufferstart_, and any pushed-back byte is dropped.
    pos_ = offset;
    pushedback_ = -1;
}

void StoFileHandle::seekToEndOfFile()
{
    seekToFileOffset(fileSize());
}

void StoFileHandle::pushBackByte(int byte)
{
    // At most one byte of push-back. pos_ is not moved; offsetInFile subtracts one while the byte
    // is pending.
    if (pushedback_ >= 0) raiseError(EINVAL);
    pushedback_ = byte & 0xFF;
}

int32_t StoFileHandle::readAtMost(int32_t n, void* buffer)
{
    if (n <= 0) return 0;
    int fd = descriptorOrRaise("readAtMost:toBuffer:");
    flushWrites();
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    // The pushed-back byte is served first, then reading resumes at pos_, which lies just past it.
    if (pushedback_ >= 0) {
        out[done++] = static_cast<uint8_t>(pushedback_);
        pushedback_ = -1;
    }
    while (done < n) {
        // The buffer serves the read when pos_ lies inside it. With bufferstart_ 0, bufferbytes_
        // 65536 and pos_ 65530, a read of 10 takes 6 bytes here and refills for the other 4.
        if (pos_ >= bufferstart_ && pos_ < bufferstart_ + bufferbytes_) {
            int32_t available = static_cast<int32_t>(bufferstart_ + bufferbytes_ - pos_);
            int32_t take = std::min(available, n - done);
            std::memcpy(out + done, buffer_.data() + (pos_ - bufferstart_), take);
            done += take;
            pos_ += take;
            continue;
        }
        // Large reads go straight into the caller's buffer; small ones refill ours.
        bool direct = n - done >= bufferSize;
        if (!direct && buffer_.empty()) buffer_.resize(bufferSize);
        uint8_t* target = direct ? out + done : buffer_.data();
        size_t want = direct ? static_cast<size_t>(n - done) : buffer_.size();
        // A short pread is not an error. A zero return means end of file and ends the loop, so
        // fewer than n bytes come back only at the end of the file.
        ssize_t got = ::pread(fd, target, want, pos_);
        if (got < 0) {
            if (errno == EINTR) continue;
            raiseError(errno);
        }
        if (got == 0) break;
        if (direct) {
            done += static_cast<int32_t>(got);
            pos_ += got;
        } else {
            bufferstart_ = pos_;
            bufferbytes_ = static_cast<int32_t>(got);
        }
    }
    return done;
}

void StoFileHandle::writeBytes(int32_t n, const void* buffer)
{
    if (n <= 0) return;
    descriptorOrRaise("writeBytes:fromBuffer:");
    // A write after a pushed-back byte lands at the offset offsetInFile reported, which is where
    // that byte was read from.
    if (pushedback_ >= 0) {
        pos_--;
        pushedback_ = -1;
    }
    bufferbytes_ = 0; // whatever we had read may now be stale
    // Pending bytes are kept contiguous: a write that does not continue them flushes them first.
    if (!pending_.empty() && writestart_ + static_cast<int64_t>(pending_.size()) != pos_) flushWrites();
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (pending_.empty() && n >= bufferSize) {
        // Large blocks go straight to the file without a copy.
        writeDirect(bytes, n);
        return;
    }
    if (pending_.empty()) writestart_ = pos_;
    pending_.insert(pending_.end(), bytes, bytes + n);
    pos_ += n;
    // Pending writes go out once they reach bufferSize, which is 64 KiB.
    if (pending_.size() >= static_cast<size_t>(bufferSize)) flushWrites();
}

void StoFileHandle::writeDirect(const uint8_t* bytes, size_t length)
{
    int fd = descriptorOrRaise("writeBytes:fromBuffer:");
    size_t done = 0;
    while (done < length) {
        // pwrite may write less than asked, so the loop continues from where it stopped. It
        // retries on EINTR and treats a zero-byte write as EIO.
        ssize_t put = ::pwrite(fd, bytes + done, length - done, pos_);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) raiseError(put < 0 ? errno : EIO);
        done += static_cast<size_t>(put);
        pos_ += put;
    }
    // Writing may grow the file, so the cached size is dropped.
    cachedsize_ = -1;
}

void StoFileHandle::flushWrites()
{
    if (pending_.empty()) return;
    std::vector<uint8_t> pending;
    // The bytes are taken out of pending_ before writing, so if the write fails they are dropped
    // rather than tried again on the next flush.
    pending.swap(pending_);
    int64_t position = pos_;
    // writeDirect writes at pos_ and advances it, so pos_ points at writestart_ during the write
    // and is restored afterwards, also on failure. Seeks do not flush, so the saved position may
    // lie anywhere.
    pos_ = writestart_;
    try {
        writeDirect(pending.data(), pending.size());
    } catch (...) {
        pos_ = position;
        throw;
    }
    pos_ = position;
    pending.clear();
    pending_.swap(pending); // keep the capacity
}
