/*
 * Serves bytes held in memory through the handle interface. A handle reads either a StoData (the
 * caller's data, a caller's buffer, or a private read-only mapping of a file) or a shared,
 * growable vector. When mutable_ is set it takes precedence, and length() and bytes() pick the
 * backing, so seeks, reads and slices work alike for both. memorypos_ is the one cursor: seeks,
 * reads and writes move it, and a write past the end grows the vector first.
 */
#include "reader/core/StoMemoryHandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Names a handle by an address: the first byte for read-only data, or the vector object for
// writable data. The vector object's address stays fixed while its buffer moves as it grows.
std::string memoryName(const void* address)
{
    char text[64];
    std::snprintf(text, sizeof text, "StoData at %p", address);
    return text;
}

// A read-only mapping of a whole file, unmapped when the last view of it goes.
struct MappedFile {
    // MAP_FAILED marks a mapping never made, so the destructor skips munmap both when open or
    // fstat fails and when mmap itself fails.
    void* address = MAP_FAILED;
    size_t length = 0;
    ~MappedFile()
    {
        if (address != MAP_FAILED) ::munmap(address, length);
    }
};

} // namespace

std::shared_ptr<StoMemoryHandle> StoMemoryHandle::memoryHandleForReadingData(const StoData& data)
{
    return std::make_shared<StoMemoryHandle>(data);
}

std::shared_ptr<StoMemoryHandle> StoMemoryHandle::memoryHandleForReadingBuffer(
    const void* bytes, uint32_t length)
{
    // The uint32_t length caps such a buffer below 4 GiB.
    return std::make_shared<StoMemoryHandle>(StoData(nullptr, static_cast<const uint8_t*>(bytes), length));
}

std::shared_ptr<StoMemoryHandle> StoMemoryHandle::memoryHandleForReadingMappedFile(const std::string& path)
{
    auto mapping = std::make_shared<MappedFile>();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        // A zero-length file is never mapped, since mmap refuses a length of 0; it falls through
        // to the empty handle like a failed open.
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            mapping->length = static_cast<size_t>(st.st_size);
            // The mapping stays valid after the descriptor is closed just below, so only the
            // MappedFile holds the file's pages.
            mapping->address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
        }
        ::close(fd);
    }
    if (mapping->address == MAP_FAILED) return std::make_shared<StoMemoryHandle>(StoData());
    // Address and length are read before the mapping is moved into StoData. The order in which a
    // call's arguments are evaluated is unspecified, so reading them inside that call could go
    // through a moved-from pointer.
    const auto* bytes = static_cast<const uint8_t*>(mapping->address);
    size_t length = mapping->length;
    return std::make_shared<StoMemoryHandle>(StoData(std::move(mapping), bytes, length));
}

std::shared_ptr<StoMemoryHandle> StoMemoryHandle::memoryHandleForWriting()
{
    return std::make_shared<StoMemoryHandle>(std::make_shared<std::vector<uint8_t>>());
}

StoMemoryHandle::StoMemoryHandle(const StoData& data)
    : StoHandle(memoryName(data.data()))
    , data_(data)
{
}

StoMemoryHandle::StoMemoryHandle(std::shared_ptr<std::vector<uint8_t>> mutableData)
    : StoHandle(memoryName(mutableData.get()))
    , mutable_(std::move(mutableData))
{
}

std::shared_ptr<StoHandle> StoMemoryHandle::copy()
{
    // The default copy shares the bytes, and for a writable handle the same vector, but starts
    // with its own memorypos_. Writes through one copy show in the other.
    return std::make_shared<StoMemoryHandle>(*this);
}

StoData StoMemoryHandle::data()
{
    // Writable bytes may still grow and move: hand out a snapshot.
    if (mutable_) return StoData(*mutable_);
    return data_;
}

std::vector<uint8_t>& StoMemoryHandle::mutableData()
{
    if (!mutable_) raiseNotSupported("mutableData");
    return *mutable_;
}

void StoMemoryHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0) raiseNotSupported("seekToFileOffset:");
    // Seeking exactly to fileSize() is allowed and makes atEndOfFile() true; one byte further
    // raises EOF.
    if (offset > fileSize()) raiseEOF();
    memorypos_ = offset;
}

int32_t StoMemoryHandle::readAtMost(int32_t n, void* buffer)
{
    // left can be negative if the vector was shrunk through mutableData() below the cursor; such a
    // read returns 0.
    int64_t left = fileSize() - memorypos_;
    if (n <= 0 || left <= 0) return 0;
    int32_t take = static_cast<int32_t>(std::min<int64_t>(n, left));
    std::memcpy(buffer, bytes() + memorypos_, take);
    memorypos_ += take;
    return take;
}

void StoMemoryHandle::writeBytes(int32_t n, const void* buffer)
{
    if (!mutable_) raiseNotSupported("writeBytes:fromBuffer:");
    if (n <= 0) return;
    // Example: size 3, cursor 2, n 4 gives end 6. The vector grows to 6, zero-filled, and bytes 2
    // to 5 are overwritten.
    size_t end = static_cast<size_t>(memorypos_) + static_cast<size_t>(n);
    if (mutable_->size() < end) mutable_->resize(end);
    // data() is taken after the resize because growing may move the buffer.
    std::memcpy(mutable_->data() + memorypos_, buffer, n);
    memorypos_ += n;
}

StoData StoMemoryHandle::remainingFileContents()
{
    // This branch leaves memorypos_ at 0, while the other branch moves it to the end.
    if (memorypos_ == 0) return data();
    // Anything past INT32_MAX remaining bytes is not returned.
    return readDataOfLengthAtMost(
        static_cast<int32_t>(std::min<int64_t>(fileSize() - memorypos_, INT32_MAX)));
}

StoData StoMemoryHandle::readDataOfLength(int32_t n)
{
    if (n < 0 || n > fileSize() - memorypos_) raiseEOF();
    return readDataOfLengthAtMost(n);
}

StoData StoMemoryHandle::readDataOfLengthAtMost(int32_t n)
{
    // take is the remaining byte count limited to max(n, 0) and never below 0. Example: size 10,
    // cursor 7, n 5 gives 3; a cursor past the end gives 0.
    int64_t take = std::clamp<int64_t>(fileSize() - memorypos_, 0, std::max(n, 0));
    StoData slice = mutable_ ? StoData(bytes() + memorypos_, static_cast<size_t>(take))
                             : data_.subdata(static_cast<size_t>(memorypos_), static_cast<size_t>(take));
    memorypos_ += take;
    return slice;
}
