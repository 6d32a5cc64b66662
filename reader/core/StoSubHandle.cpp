/*
 * Presents a window of a parent handle: positions are shifted by start_, reads are cut at end_,
 * and the parent's own offset serves as the window's position. The constructor seeks the parent to
 * the window's start, and the copy constructor copies the parent as well, so a copy moves
 * independently of the original.
 */
#include "reader/core/StoSubHandle.h"

#include <algorithm>

#include "reader/core/StoException.h"

namespace {

std::string subrangeName(const std::shared_ptr<StoHandle>& parent, int64_t start, int64_t length)
{
    return (parent ? parent->name() : std::string()) + " (Subrange from " + std::to_string(start)
        + ", length " + std::to_string(length) + ")";
}

} // namespace

StoSubHandle::StoSubHandle(std::shared_ptr<StoHandle> parent, int64_t start, int64_t length)
    : StoHandle(subrangeName(parent, start, length))
    , parent_(std::move(parent))
    , start_(std::max<int64_t>(start, 0))
{
    // A null parent raises here, before the seek below would use it.
    if (!parent_) raiseNotSupported("initWithHandle:from:length:");
    // A window whose end would overflow reaches to the parent's end, like one of unknown length.
    if (length == StoUnknownSize || length < 0 || length > StoUnknownSize - start_)
        end_ = StoUnknownSize;
    else
        end_ = start_ + length;
    // Seeking here makes offsetInFile start at 0.
    parent_->seekToFileOffset(start_);
}

StoSubHandle::StoSubHandle(const StoSubHandle& other)
    : StoHandle(other)
    , parent_(other.parent_->copy())
    , start_(other.start_)
    , end_(other.end_)
{
}

std::shared_ptr<StoHandle> StoSubHandle::copy()
{
    return std::make_shared<StoSubHandle>(*this);
}

int64_t StoSubHandle::fileSize()
{
    if (lengthKnown()) return end_ - start_;
    int64_t parentSize = parent_->fileSize();
    if (parentSize == StoUnknownSize) return StoUnknownSize;
    // With an open end, a start past the parent's end gives 0, not a negative size: parent 100,
    // start 150 gives 0.
    return std::max<int64_t>(parentSize - start_, 0);
}

bool StoSubHandle::atEndOfFile()
{
    return (lengthKnown() && parent_->offsetInFile() == end_) || parent_->atEndOfFile();
}

void StoSubHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0) raiseNotSupported("seekToFileOffset:");
    int64_t size = fileSize();
    // Seeking exactly to the size is allowed and leaves the window at its end.
    if (size != StoUnknownSize && offset > size) raiseEOF();
    parent_->seekToFileOffset(start_ + offset);
}

void StoSubHandle::seekToEndOfFile()
{
    if (lengthKnown())
        parent_->seekToFileOffset(end_);
    else
        parent_->seekToEndOfFile();
}

int32_t StoSubHandle::readAtMost(int32_t n, void* buffer)
{
    if (lengthKnown()) {
        int64_t left = end_ - parent_->offsetInFile();
        if (left < 1) return 0;
        // With end_ 1000 and the parent at 990, a request for 4096 bytes is cut to 10.
        n = static_cast<int32_t>(std::min<int64_t>(n, left));
    }
    return parent_->readAtMost(n, buffer);
}

bool StoSubHandle::hasChecksum()
{
    if (!lengthKnown()) return parent_->hasChecksum();
    // The parent's checksum counts for this window only when the window runs to the parent's end.
    return parent_->fileSize() == end_ && parent_->hasChecksum();
}

double StoSubHandle::estimatedProgress()
{
    int64_t size = fileSize();
    if (size == StoUnknownSize || size <= 0) return parent_->estimatedProgress();
    return static_cast<double>(offsetInFile()) / static_cast<double>(size);
}
