/*
 * Joins a list of handles into one stream, member after member. currhandle_ picks the member that
 * reads go to. Offsets are found by summing the sizes of the members before it, so every member
 * but the last must report a size, and an unknown one throws. A read that runs out of a member
 * moves to the next, rewinding it to its start; a seek finds its member by subtracting sizes. A
 * copy copies every member, so each copy keeps its own positions.
 */
#include "reader/core/StoMultiHandle.h"

#include <algorithm>

#include "reader/core/StoException.h"

namespace {

// Example: three members, the first named a.rar, give "a.rar, and 2 more combined".
std::string combinedName(const std::vector<std::shared_ptr<StoHandle>>& handles)
{
    if (handles.empty() || !handles.front()) return std::string();
    return handles.front()->name() + ", and " + std::to_string(handles.size() - 1) + " more combined";
}

} // namespace

std::shared_ptr<StoHandle> StoMultiHandle::multiHandleWithHandleArray(
    const std::vector<std::shared_ptr<StoHandle>>& handles)
{
    // The factory returns null for these inputs, where the constructor throws, and returns a lone
    // handle unwrapped.
    if (handles.empty()) return nullptr;
    if (std::find(handles.begin(), handles.end(), nullptr) != handles.end()) return nullptr;
    if (handles.size() == 1) return handles.front();
    return std::make_shared<StoMultiHandle>(handles);
}

StoMultiHandle::StoMultiHandle(std::vector<std::shared_ptr<StoHandle>> handles)
    : StoHandle(combinedName(handles))
    , handles_(std::move(handles))
{
    if (handles_.empty() || std::find(handles_.begin(), handles_.end(), nullptr) != handles_.end())
        raiseNotSupported("initWithHandles:");
}

StoMultiHandle::StoMultiHandle(const StoMultiHandle& other)
    : StoHandle(other)
    , currhandle_(other.currhandle_)
{
    // Members are copied through copy(), so seeking a copy never moves the original's members.
    handles_.reserve(other.handles_.size());
    for (const auto& handle : other.handles_)
        handles_.push_back(handle->copy());
}

std::shared_ptr<StoHandle> StoMultiHandle::copy()
{
    return std::make_shared<StoMultiHandle>(*this);
}

int64_t StoMultiHandle::sizeOfSegment(size_t index)
{
    int64_t size = handles_[index]->fileSize();
    // StoUnknownSize and any other negative size both count as unknown.
    if (size == StoUnknownSize || size < 0) raiseSizeUnknownForSegment(index);
    return size;
}

int64_t StoMultiHandle::fileSize()
{
    int64_t total = 0;
    // The last member is left out of the loop, so its unknown size makes the total unknown instead
    // of throwing. A sum that overflows also gives StoUnknownSize.
    for (size_t i = 0; i < lastIndex(); i++) {
        // A sum past the largest offset cannot be addressed anyway.
        if (__builtin_add_overflow(total, sizeOfSegment(i), &total)) return StoUnknownSize;
    }
    int64_t last = handles_.back()->fileSize();
    if (last == StoUnknownSize || __builtin_add_overflow(total, last, &total)) return StoUnknownSize;
    return total;
}

int64_t StoMultiHandle::offsetInFile()
{
    int64_t offset = 0;
    // This sum has no overflow check and throws through sizeOfSegment if an earlier member's size
    // is unknown.
    for (size_t i = 0; i < currhandle_; i++)
        offset += sizeOfSegment(i);
    return offset + currentHandle()->offsetInFile();
}

bool StoMultiHandle::atEndOfFile()
{
    // An earlier member at its end does not count; only the last member can end the stream.
    return currhandle_ == lastIndex() && handles_.back()->atEndOfFile();
}

void StoMultiHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0) raiseNotSupported("seekToFileOffset:");
    size_t index = 0;
    // Example: sizes 100, 50, unknown. Offset 120 gives member 1 at 20, offset 100 gives member 1
    // at 0, and offset 1000 gives the last member at 850, whose own seek decides on EOF.
    for (; index < lastIndex(); index++) {
        int64_t size = sizeOfSegment(index);
        if (offset < size) break;
        offset -= size;
    }
    // currhandle_ changes only after the member's seek succeeds, so a throwing seek leaves it
    // unchanged.
    handles_[index]->seekToFileOffset(offset);
    currhandle_ = index;
}

void StoMultiHandle::seekToEndOfFile()
{
    handles_.back()->seekToEndOfFile();
    currhandle_ = lastIndex();
}

int32_t StoMultiHandle::readAtMost(int32_t n, void* buffer)
{
    if (n <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = std::max(currentHandle()->readAtMost(n, out), 0);
    while (total < n && currhandle_ < lastIndex()) {
        currhandle_++;
        // The next member may have been left elsewhere by an earlier seek or read, so it is
        // rewound first.
        currentHandle()->seekToFileOffset(0);
        total += std::max(currentHandle()->readAtMost(n - total, out + total), 0);
    }
    return total;
}

void StoMultiHandle::raiseSizeUnknownForSegment(size_t index)
{
    throw StoException(StoExceptionName::SizeOfSegmentUnknown,
        "Size of StoMultiHandle segment " + std::to_string(index) + " (" + handles_[index]->description()
            + ") unknown.");
}
