#include "reader/core/StoSkipHandle.h"

#include <algorithm>
#include <new>

#include "reader/core/StoException.h"

namespace {

[[noreturn]] void raiseInvalidSkip(const char* reason)
{
    throw StoException(StoExceptionName::InvalidArgument, reason);
}

} // namespace

StoSkipHandle::StoSkipHandle(std::shared_ptr<StoHandle> parent)
    : StoHandle(parent ? parent->name() : std::string())
    , parent_(std::move(parent))
    , regions_ {{0, 0}}
{
    if (!parent_) raiseNotSupported("initWithHandle:");
}

StoSkipHandle::StoSkipHandle(const StoSkipHandle& other)
    : StoHandle(other)
    , parent_(other.parent_->copy())
    , regions_(other.regions_)
{
}

std::shared_ptr<StoHandle> StoSkipHandle::copy()
{
    return std::make_shared<StoSkipHandle>(*this);
}

// Regions are sorted by both fields and the first starts at (0, 0), so for any offset at or
// above zero the search finds a region; negative offsets clamp to the first.
size_t StoSkipHandle::regionIndexForActual(int64_t actual) const
{
    auto it = std::upper_bound(regions_.begin(), regions_.end(), actual,
        [](int64_t value, const StoSkipRegion& r) { return value < r.actual; });
    return it == regions_.begin() ? 0 : static_cast<size_t>(it - regions_.begin()) - 1;
}

size_t StoSkipHandle::regionIndexForSkip(int64_t logical) const
{
    auto it = std::upper_bound(regions_.begin(), regions_.end(), logical,
        [](int64_t value, const StoSkipRegion& r) { return value < r.skip; });
    return it == regions_.begin() ? 0 : static_cast<size_t>(it - regions_.begin()) - 1;
}

int64_t StoSkipHandle::keptEnd(size_t index) const
{
    if (index + 1 >= regions_.size()) return StoUnknownSize;
    return regions_[index].actual + regions_[index + 1].skip - regions_[index].skip;
}

void StoSkipHandle::addSkipFromLength(int64_t start, int64_t length)
{
    int64_t end;
    if (length < 0 || __builtin_add_overflow(start, length, &end))
        raiseInvalidSkip("Attempted to add an invalid skip");
    addSkipFrom(start, end);
}

void StoSkipHandle::addSkipFrom(int64_t from, int64_t to)
{
    // An empty skip would give two regions the same parent start and break the lookups.
    if (from < 0 || to <= from) raiseInvalidSkip("Attempted to add an invalid skip");
    size_t index = regionIndexForActual(from);
    if (to >= keptEnd(index)) raiseInvalidSkip("Attempted to add overlapping or neighbouring skips");
    StoSkipRegion region {to, from + regions_[index].skip - regions_[index].actual};
    try {
        regions_.insert(regions_.begin() + static_cast<ptrdiff_t>(index) + 1, region);
    } catch (const std::bad_alloc&) {
        throw StoException(StoExceptionName::Malloc, "Realloc() failed");
    }
    for (size_t i = index + 2; i < regions_.size(); i++)
        regions_[i].skip -= to - from;
}

int64_t StoSkipHandle::actualOffsetForSkipOffset(int64_t logical)
{
    const StoSkipRegion& region = regions_[regionIndexForSkip(logical)];
    return logical + region.actual - region.skip;
}

int64_t StoSkipHandle::skipOffsetForActualOffset(int64_t actual)
{
    size_t index = regionIndexForActual(actual);
    if (actual >= keptEnd(index)) return regions_[index + 1].skip;
    return actual + regions_[index].skip - regions_[index].actual;
}

// Measured at the parent's end rather than at its last byte, so that a skip reaching to or
// past the end does not count a byte that is cut out.
int64_t StoSkipHandle::fileSize()
{
    int64_t size = parent_->fileSize();
    if (size == StoUnknownSize) return StoUnknownSize;
    return skipOffsetForActualOffset(size);
}

// A skip may run past the parent's end; there is nothing to seek to beyond it.
bool StoSkipHandle::seekParentWithinSize(int64_t actual)
{
    int64_t size = parent_->fileSize();
    if (size != StoUnknownSize && actual > size) return false;
    parent_->seekToFileOffset(actual);
    return true;
}

void StoSkipHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0) raiseNotSupported("seekToFileOffset:");
    int64_t actual = actualOffsetForSkipOffset(offset);
    int64_t size = parent_->fileSize();
    // The logical end of a handle whose last skip runs past the parent's end is the parent's end.
    if (size != StoUnknownSize && actual > size && offset <= skipOffsetForActualOffset(size)) actual = size;
    parent_->seekToFileOffset(actual);
}

int32_t StoSkipHandle::readAtMost(int32_t n, void* buffer)
{
    if (n <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t pos = parent_->offsetInFile();
    size_t index = regionIndexForActual(pos);
    int32_t total = 0;
    for (;;) {
        if (pos >= keptEnd(index)) {
            index++;
            pos = regions_[index].actual;
            if (!seekParentWithinSize(pos)) break;
        }
        int32_t want = static_cast<int32_t>(std::min<int64_t>(n - total, keptEnd(index) - pos));
        if (want > 0) {
            int32_t got = std::max(parent_->readAtMost(want, out + total), 0);
            total += got;
            pos += got;
            if (got < want) break;
        }
        if (total >= n) break;
    }
    return total;
}
