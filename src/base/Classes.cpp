/*
 * Builds exact-count transfers, size queries and copying on a stream's own Read, Write and Seek,
 * and implements the stream held in memory. That stream's position may lie past its end: reading
 * there gives nothing, and writing there first fills the gap. Its block changes size through
 * Resize, which leaves new bytes unset, so each caller must zero or overwrite them.
 */
#include "Classes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace velmira {

void RaiseListIndexError(int64_t index) {
    throw EListError(kListIndexErrorFormat, {std::to_string(index)});
}

int64_t TStream::Size() {
    int64_t position = Seek(0, TSeekOrigin::soCurrent);
    int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

// A short read counts as failure and is not retried; the bytes it did deliver are consumed by
// then.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int64_t kChunk = 1 << 16;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kChunk)));
    int64_t left = count;
    while (left > 0) {
        // 150000 bytes go as 65536, 65536 and 18928. If a later block fails, the earlier ones stay
        // written.
        int64_t n = std::min(left, kChunk);
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || FPosition >= Size()) return 0;
    int64_t n = std::min(count, Size() - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t end = FPosition + count;
    // With 4 bytes held and the position at 10, writing 3 bytes zeroes bytes 4 to 9 here, then
    // grows the block to 13.
    if (FPosition > Size()) SetSize(FPosition);  // a gap after a seek past the end reads as zeros
    if (end > Size()) Resize(end);
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == TSeekOrigin::soBeginning ? 0
                   : origin == TSeekOrigin::soCurrent ? FPosition
                                                       : Size();
    int64_t position = base + offset;
    if (position < 0) throw EStreamError("Invalid stream position");
    FPosition = position;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t size) {
    const int64_t old = Size();
    Resize(size);
    if (size > old) std::memset(FData.data() + old, 0, static_cast<size_t>(size - old));
}

void TMemoryStream::Resize(int64_t size) {
    if (size < 0) throw EStreamError("Invalid stream size");
    // Checked before resizing because the vector reports a size beyond its maximum as
    // std::length_error, which the handler below does not catch.
    if (static_cast<uint64_t>(size) > FData.max_size())
        throw EOutOfMemory("Out of memory for a stream of %d bytes", {std::to_string(size)});
    try {
        FData.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory for a stream of %d bytes", {std::to_string(size)});
    }
    // Shrinking below the position pulls it back to the new end.
    if (FPosition > size) FPosition = size;
}

void TMemoryStream::Clear() {
    FData.clear();
    FData.shrink_to_fit();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
    stream.SetPosition(0);
    int64_t size = stream.Size();
    // The old content is given up before the read, so a read that fails does not bring it back.
    Resize(size);
    stream.ReadBuffer(FData.data(), size);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

void TMemoryStream::SaveToStream(TStream& stream) const {
    // Writes the whole block, wherever FPosition stands, at the target's current position.
    stream.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

}  // namespace velmira
