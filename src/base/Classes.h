// Streams, lists and string lists: the containers the rest of the program is written against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

namespace velmira {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes up to count bytes; returns how many were written.
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    virtual int64_t Size();

    // Reads or writes exactly count bytes, or raises EReadError / EWriteError.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes from source's position; count 0 copies the whole of source from its start.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// Leaves new elements uninitialised, so that growing a buffer that is about to be overwritten
// does not write it twice.
template <class T>
struct TUninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TUninitialisedAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A stream over a growable block of memory.
class TMemoryStream : public TStream {
public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }

    // New bytes are zero.
    void SetSize(int64_t size);
    void Clear();
    uint8_t* Memory() { return FData.data(); }
    const uint8_t* Memory() const { return FData.data(); }
    // Replaces the content by the whole of stream, read from its start; the position goes to 0.
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    void SaveToStream(TStream& stream) const;
    void SaveToFile(const std::string& fileName) const;

private:
    // Grows or shrinks the block; new bytes are left as they come.
    void Resize(int64_t size);

    std::vector<uint8_t, TUninitialisedAllocator<uint8_t>> FData;
    int64_t FPosition = 0;
};

enum TFileMode : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,     // create or truncate, open for writing
    fmCreateNew = 0xFF01,  // create a file that does not exist yet, open for writing
};

// A file on disk. fmOpenRead | fmShareDenyWrite opens it for reading while others may read it
// but not write it (on Windows; elsewhere sharing is not enforced).
class TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, unsigned mode);
    ~TFileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    const std::string& FileName() const { return FFileName; }
    // The system's reason for the last write that fell short; empty while none has.
    const std::string& WriteErrorText() const { return FWriteError; }
    // Has the system write the file's data through to the disk. Returns the system's reason when
    // that fails, else an empty text.
    std::string FlushToDisk();
    // Closes the file now. Returns the system's reason when closing reports a failure (data that
    // the system could not write after all), else an empty text. The stream is of no use after.
    std::string Close();

private:
    std::string FFileName;
    intptr_t FHandle;
    std::string FWriteError;
};

[[noreturn]] void RaiseListIndexError(int64_t index);

// An ordered list of values with index-checked access. Bad indexes raise EListError before
// anything changes.
template <class T>
class TList {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    const T& Get(int index) const {
        Check(index, Count());
        return FItems[index];
    }
    T& Get(int index) {
        Check(index, Count());
        return FItems[index];
    }
    int Add(T item) {
        FItems.push_back(std::move(item));
        return Count() - 1;
    }
    void Insert(int index, T item) {
        Check(index, Count() + 1);
        FItems.insert(FItems.begin() + index, std::move(item));
    }
    // Removes the entry at index and hands it back.
    T Extract(int index) {
        Check(index, Count());
        T item = std::move(FItems[index]);
        FItems.erase(FItems.begin() + index);
        return item;
    }
    void Delete(int index) { Extract(index); }
    void Exchange(int i, int j) {
        Check(i, Count());
        Check(j, Count());
        std::swap(FItems[i], FItems[j]);
    }
    template <class U>
    int IndexOf(const U& item) const {
        for (int i = 0; i < Count(); ++i)
            if (FItems[i] == item) return i;
        return -1;
    }
    void Clear() { FItems.clear(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    static void Check(int index, int limit) {
        if (index < 0 || index >= limit) RaiseListIndexError(index);
    }
    std::vector<T> FItems;
};

class TStringList {
public:
    int Count() const { return FItems.Count(); }
    const std::string& Strings(int index) const { return FItems.Get(index); }
    const std::string& operator[](int index) const { return FItems.Get(index); }
    int Add(std::string s) { return FItems.Add(std::move(s)); }
    void Insert(int index, std::string s) { FItems.Insert(index, std::move(s)); }
    void Delete(int index) { FItems.Delete(index); }
    int IndexOf(const std::string& s) const { return FItems.IndexOf(s); }
    void Clear() { FItems.Clear(); }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    TList<std::string> FItems;
};

}  // namespace velmira
