/*
 * Makes a forward-only byte source usable as a seekable handle. Subclasses supply bytes through
 * streamAtMost and restart through resetStream. readAtMost advances streampos_, caps reads at
 * streamlength_ when that is known, and latches endofstream_ once the source yields nothing.
 * Seeking forward reads and discards bytes, while seeking backward restarts from zero. atEndOfFile
 * may pull one byte ahead into nextstreambyte_ (-1 when empty), and the next read or seek uses
 * that byte first. The block variant serves bytes out of whole blocks produced one at a time.
 */
#include "reader/core/StoStreamHandle.h"

#include <algorithm>
#include <cstring>

#include "reader/core/StoException.h"

StoStreamHandle::StoStreamHandle(std::string name, int64_t length)
    : StoHandle(std::move(name))
    , streamlength_(length)
{
}

// parent is dereferenced in the initializer list, before the body moves it, so it must be
// non-null.
StoStreamHandle::StoStreamHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t bufferSize)
    : StoHandle(parent->name())
    , streamlength_(length)
{
    input_ = IoInputBufferCreateOverHandle(std::move(parent), bufferSize);
}

StoStreamHandle::~StoStreamHandle() = default;

std::shared_ptr<StoHandle> StoStreamHandle::copy()
{
    raiseNotSupported("copyWithZone:");
}

int32_t StoStreamHandle::streamAtMost(int32_t, uint8_t*)
{
    // The base produces nothing, so a subclass that does not override this reads as empty right
    // away.
    return 0;
}

bool StoStreamHandle::atEndOfFile()
{
    resetIfNeeded();
    // Reaching a known length counts as the end without asking the source for more.
    if (endofstream_ || streampos_ == streamlength_) return true;
    if (nextstreambyte_ >= 0) return false;
    uint8_t b;
    // The peeked byte is stored but streampos_ is not advanced; that happens when a read or seek
    // consumes it.
    if (streamAtMost(1, &b) < 1) {
        endofstream_ = true;
        return true;
    }
    nextstreambyte_ = b;
    return false;
}

int32_t StoStreamHandle::readAtMost(int32_t n, void* buffer)
{
    resetIfNeeded();
    if (endofstream_ || n <= 0) return 0;
    if (streamlength_ != StoUnknownSize)
        n = static_cast<int32_t>(std::min<int64_t>(n, streamlength_ - streampos_));
    if (n <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    if (nextstreambyte_ >= 0) {
        out[0] = static_cast<uint8_t>(nextstreambyte_);
        nextstreambyte_ = -1;
        streampos_++;
        delivered = 1;
        // A one-byte request is fully served by the peeked byte, so the source is not called.
        if (n == 1) return 1;
    }
    int32_t produced = streamAtMost(n - delivered, out + delivered);
    // Zero or a negative count latches the end, and a negative count is treated as zero bytes.
    if (produced <= 0) {
        endofstream_ = true;
        produced = 0;
    }
    streampos_ += produced;
    return delivered + produced;
}

bool StoStreamHandle::prepareSeek(int64_t target)
{
    resetIfNeeded();
    if (target == streampos_) return false;
    if (target < 0) raiseNotSupported("seekToFileOffset:");
    // Once the end is latched nothing lies ahead, but a backward seek can still restart the
    // stream.
    if (endofstream_ && target > streampos_) raiseEOF();
    if (streamlength_ != StoUnknownSize && target > streamlength_) raiseEOF();
    // The peeked byte was already taken from the source, so discarding it means stepping
    // streampos_ past it; example: position 10 with a peek and target 11 needs no further work.
    if (nextstreambyte_ >= 0) {
        nextstreambyte_ = -1;
        streampos_++;
        if (target == streampos_) return false;
    }
    return true;
}

void StoStreamHandle::restartStream()
{
    streampos_ = 0;
    endofstream_ = false;
    if (input_) IoInputBufferRewind(input_.get());
    resetStream();
}

void StoStreamHandle::seekToFileOffset(int64_t target)
{
    if (!prepareSeek(target)) return;
    // Example: position 50, target 20 restarts at 0 and then discards 20 bytes.
    if (target < streampos_) restartStream();
    // After a restart to target 0 nothing is left to discard.
    if (target != 0) readAndDiscardBytes(target - streampos_);
}

void StoStreamHandle::seekToEndOfFile()
{
    resetIfNeeded();
    readAndDiscardAtMost(StoUnknownSize);
}

bool StoStreamHandle::hasChecksum()
{
    // Without a buffered parent there is no checksum, and isChecksumCorrect then reports true.
    if (!input_ || !input_->parent) return false;
    return input_->parent->hasChecksum();
}

bool StoStreamHandle::isChecksumCorrect()
{
    if (!input_ || !input_->parent) return true;
    return input_->parent->isChecksumCorrect();
}

double StoStreamHandle::estimatedProgress()
{
    // Example: 25 bytes read of a known 100 gives 0.25; an unknown or zero length falls back to
    // the parent's estimate.
    if (streamlength_ != StoUnknownSize && streamlength_ > 0)
        return static_cast<double>(streampos_) / static_cast<double>(streamlength_);
    if (input_ && input_->parent) return input_->parent->estimatedProgress();
    return 0;
}

// ---- byte streams ----

void StoByteStreamHandle::StoByteStreamEnd()
{
    // Leaves byte production by throwing EndSignal.
    throw EndSignal();
}

// ---- block streams ----

int32_t StoBlockStreamHandle::produceBlockAtOffset(int64_t)
{
    return 0;
}

void StoBlockStreamHandle::resetStream()
{
    blockstartpos_ = 0;
    blocklength_ = 0;
    endofblocks_ = false;
    currblock_ = nullptr;
    // The block bookkeeping is cleared before the subclass hook, so the hook sees a fresh state.
    resetBlockStream();
}

bool StoBlockStreamHandle::readNextBlock()
{
    // The next block starts where the current one ends, and the offset is passed to
    // produceBlockAtOffset.
    blockstartpos_ += blocklength_;
    blocklength_ = 0;
    if (!endofblocks_) {
        currblock_ = nullptr;
        blocklength_ = produceBlockAtOffset(blockstartpos_);
        // A block counts only if it has a positive length and the subclass set currblock_;
        // otherwise its length is zeroed and the stream ends.
        if (blocklength_ > 0 && currblock_) return true;
        blocklength_ = 0;
    }
    endStream();
    return false;
}

int32_t StoBlockStreamHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t copied = 0;
    int64_t pos = streampos_;
    for (;;) {
        int64_t blockend = blockstartpos_ + blocklength_;
        // Example: block start 4096, length 4096, pos 5000 copies from offset 904, up to 3192
        // bytes; pos is local, and readAtMost advances streampos_ afterwards.
        if (currblock_ && pos >= blockstartpos_ && pos < blockend) {
            int32_t take = static_cast<int32_t>(std::min<int64_t>(n - copied, blockend - pos));
            std::memcpy(buffer + copied, currblock_ + (pos - blockstartpos_), take);
            copied += take;
            pos += take;
        }
        if (copied >= n || endofstream_) break;
        if (!readNextBlock()) break;
    }
    return copied;
}

void StoBlockStreamHandle::seekToFileOffset(int64_t target)
{
    if (!prepareSeek(target)) return;
    // After a restart blockstartpos_ and blocklength_ are 0, so the loop below produces blocks
    // from the start.
    if (target < blockstartpos_) restartStream();
    // Blocks passed over are produced but never copied.
    while (target > blockstartpos_ + blocklength_) {
        if (!readNextBlock()) raiseEOF();
    }
    // A target exactly at a block's end stops the loop, and the next streamAtMost then reads the
    // following block.
    streampos_ = target;
}
