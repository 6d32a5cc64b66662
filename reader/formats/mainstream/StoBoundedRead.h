// Reads a run of bytes whose length comes from an archive header without trusting it: the
// length is checked against what the archive can still hold, and the bytes arrive in bounded
// pieces, so a lie costs no more memory than the data that is really there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoHandle.h"

namespace StoBoundedRead {

inline constexpr int64_t pieceSize = 1 << 20;

// Illegal data beyond `limit`; end of file when the archive is known to be shorter.
inline StoData readDataOfLength(StoHandle& handle, int64_t length, int64_t limit)
{
    if (length < 0 || length > limit) StoException::raiseIllegalDataException();
    int64_t size = handle.fileSize();
    if (size != StoUnknownSize && length > size - handle.offsetInFile()) handle.raiseEOF();
    std::vector<uint8_t> bytes;
    while (static_cast<int64_t>(bytes.size()) < length) {
        size_t start = bytes.size();
        auto piece = static_cast<int32_t>(std::min<int64_t>(pieceSize, length - static_cast<int64_t>(start)));
        bytes.resize(start + piece);
        handle.readBytes(piece, bytes.data() + start);
    }
    return StoData(std::move(bytes));
}

// Whether `length` more bytes can follow the handle's position (always when the size is unknown).
inline bool archiveCanHold(StoHandle& handle, int64_t length)
{
    if (length < 0) return false;
    int64_t size = handle.fileSize();
    return size == StoUnknownSize || length <= size - handle.offsetInFile();
}

} // namespace StoBoundedRead
