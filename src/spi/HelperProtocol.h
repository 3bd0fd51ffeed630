// The messages between the 64-bit program and its helper processes, velmira-spi32.exe and
// velmira-spi64.exe, which run plug-ins of their architecture on its behalf. This file only turns messages into bytes and back (no system
// calls), so that the native build tests and fuzzes it like every other reader of outside bytes.
//
// A message is a header of two little-endian 32-bit words, its whole size in bytes and its type,
// then the payload: fixed-width little-endian numbers, and texts and byte strings as a 32-bit
// length followed by the bytes. Picture bytes and decoded blocks do not travel in messages: they
// lie in a shared-memory section that a message names by handle and size.
//
// Neither side trusts the other: every size, length, count and offset is checked before it is
// used, and bytes that break any rule decode to no message at all, with the rule named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmira::helper {

// Raised on any change of the messages; both sides send it first and end on a mismatch.
inline constexpr uint32_t kProtocolVersion = 4;

inline constexpr size_t kHeaderBytes = 8;
// No message is larger: the largest is a plug-in's list of formats.
inline constexpr uint32_t kMaxMessageBytes = 1u << 20;
// The longest text: a path of 32767 UTF-16 units as UTF-8, or a plug-in's text.
inline constexpr uint32_t kMaxTextBytes = 32767 * 3;
// The most formats a plug-in lists, as the in-process wrapper reads them.
inline constexpr uint32_t kMaxFormats = 1024;
// IsSupported is given exactly the first 2048 bytes of the file, zero-filled past its end.
inline constexpr uint32_t kHeadBytes = 2048;
// A picture text is read up to this many bytes of its block.
inline constexpr uint32_t kMaxPictureTextBytes = 64 * 1024;
// In a section of decoded blocks the pixel block starts at the first multiple of this past the
// BITMAPINFO block.
inline constexpr uint64_t kBlockAlignment = 16;
// Both sides keep the last section handed over in each direction (the picture's bytes to the
// helper, the decoded blocks back) mapped after its call when it is at most this large, and use it
// again for the next call whose bytes fit: a message names it with Handle 0. The sender writes into
// pages already in place, which costs a small part of what fresh pages do. A larger section is
// made for its call only, and the kept one of its direction is let go on both sides. The bound holds
// the blocks of a 16-megapixel picture at 24 bits, so that the sections a helper holds between
// calls stay small beside the pictures the program itself keeps.
inline constexpr uint64_t kKeptSectionBytes = uint64_t{48} << 20;

enum class TMessageType : uint32_t {
    Hello = 1,        // both ways, first of all: the protocol and the pointer size
    Load,             // host: load the plug-in at a path
    Loaded,           // helper: what the plug-in says of itself, or why it cannot be used
    IsSupported,      // host: a file name and the file's first bytes
    GetPictureInfo,   // host: the picture's bytes are in a section
    PictureInfo,      // helper: GetPictureInfo's result, the record and the picture text
    GetPicture,       // host: the picture's bytes are in a section
    Progress,         // helper: the plug-in called its progress callback
    ProgressAnswer,   // host: what the callback returns to the plug-in
    Picture,          // helper: GetPicture's result and the two blocks in a section
    Result,           // helper: an entry point's result (IsSupported)
    Fault,            // helper: the plug-in faulted inside the call
};

// A shared-memory section: its handle in the helper's process (the program duplicates the
// sections it makes into the helper, and takes over those the helper makes), and a size in bytes.
// Handle 0 with a size names the kept section of that direction (see kKeptSectionBytes).
struct TSection {
    uint64_t Handle = 0;
    uint64_t Bytes = 0;
    friend bool operator==(const TSection&, const TSection&) = default;
};

struct THello {
    uint32_t Version = kProtocolVersion;
    uint32_t PointerBytes = 0;
    friend bool operator==(const THello&, const THello&) = default;
};

struct TLoad {
    std::string Path;  // UTF-8
    friend bool operator==(const TLoad&, const TLoad&) = default;
};

// The plug-in's texts, converted from the system's ANSI code page to UTF-8 by the helper.
struct TLoaded {
    int32_t Plugin = -1;   // the helper's number for the plug-in; -1 when it was refused
    std::string Refusal;   // why it cannot be used, when refused
    std::string Kind;
    std::string Description;
    std::vector<std::pair<std::string, std::string>> Formats;  // pattern, type name
    friend bool operator==(const TLoaded&, const TLoaded&) = default;
};

struct TIsSupported {
    int32_t Plugin = 0;
    std::string FileName;       // as the plug-in gets it: ANSI
    std::vector<uint8_t> Head;  // exactly kHeadBytes
    friend bool operator==(const TIsSupported&, const TIsSupported&) = default;
};

// Data.Bytes is the picture's length; the section holds at least kHeadBytes, zero-filled past it.
struct TGetPictureInfo {
    int32_t Plugin = 0;
    TSection Data;
    friend bool operator==(const TGetPictureInfo&, const TGetPictureInfo&) = default;
};

struct TPictureInfo {
    int32_t Result = 0;
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    uint16_t XDensity = 0, YDensity = 0;
    int16_t ColorDepth = 0;
    std::optional<std::vector<uint8_t>> Text;  // the text block's bytes, when the plug-in gave one
    friend bool operator==(const TPictureInfo&, const TPictureInfo&) = default;
};

struct TGetPicture {
    int32_t Plugin = 0;
    TSection Data;
    friend bool operator==(const TGetPicture&, const TGetPicture&) = default;
};

struct TProgress {
    int32_t Num = 0, Denom = 0;
    friend bool operator==(const TProgress&, const TProgress&) = default;
};

struct TProgressAnswer {
    int32_t Answer = 0;
    friend bool operator==(const TProgressAnswer&, const TProgressAnswer&) = default;
};

// On a result of 0 the section holds the BITMAPINFO block at 0 and the pixel block at
// PixelOffset(InfoBytes); otherwise Blocks is empty, as it is when the plug-in returned 0 without
// two blocks (the receiver declines such a picture as it would in process).
struct TPicture {
    int32_t Result = 0;
    TSection Blocks;
    uint64_t InfoBytes = 0;
    uint64_t BitsBytes = 0;
    friend bool operator==(const TPicture&, const TPicture&) = default;
};

struct TResult {
    int32_t Value = 0;
    friend bool operator==(const TResult&, const TResult&) = default;
};

struct TFault {
    uint32_t Code = 0;
    uint64_t Address = 0;
    friend bool operator==(const TFault&, const TFault&) = default;
};

using TMessage = std::variant<THello, TLoad, TLoaded, TIsSupported, TGetPictureInfo, TPictureInfo, TGetPicture,
                              TProgress, TProgressAnswer, TPicture, TResult, TFault>;

TMessageType TypeOf(const TMessage& message);

// Where the pixel block starts in a section of decoded blocks.
constexpr uint64_t PixelOffset(uint64_t infoBytes) {
    return (infoBytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
}

// The message as bytes, header included. A message that breaks a limit above (a text too long,
// too many formats, a head that is not kHeadBytes, blocks that do not fit their section) gives
// nothing: the sender finds its own mistakes as the receiver would.
std::optional<std::vector<uint8_t>> Encode(const TMessage& message);

// The whole size a header announces, for reading the rest; nothing when it is below the header's
// own size or above kMaxMessageBytes.
std::optional<uint32_t> MessageSize(std::span<const uint8_t> header);

struct TDecoded {
    std::optional<TMessage> Message;
    const char* Error = nullptr;  // the first rule broken, when there is no message
};

// The one message that bytes hold, header included, with nothing left over.
TDecoded Decode(std::span<const uint8_t> bytes);

// The helper's own exit codes, when it quits by itself: far from the small codes of a plug-in's
// ExitProcess or the C runtime's abort (3), so that the program can say which it was.
inline constexpr uint32_t kExitBadCommandLine = 0x56480002;  // started without its pipe
inline constexpr uint32_t kExitPipeClosed = 0x56480003;      // the program's end of the pipe closed
inline constexpr uint32_t kExitBadMessage = 0x56480004;      // a message that breaks the rules

// What a helper leaves, as it ends, in a small section the program gave it at its start, when a
// fault that nothing handled or an abort ends it (on any of its threads): where it happened, on
// which thread, and which plug-in the helper holds responsible, so that the ending is charged to
// the plug-in that caused it. The helper ends with the report's code as its exit code; the
// program takes a report only when the two agree. The section is zero until then; the program
// reads it once the helper has ended.
inline constexpr size_t kCrashReportBytes = 32;
inline constexpr int32_t kInNoPlugin = -1;  // no plug-in is held responsible
// The exit code of a helper that an abort of the C runtime ended, with a report.
inline constexpr uint32_t kAbortCode = 0x40000015;  // STATUS_FATAL_APP_EXIT

// How the helper found the plug-in it holds responsible.
enum class TBlame : uint32_t {
    None = 0,         // none was found: a fault in a system library on a thread of no plug-in, say
    Address = 1,      // the faulting address lies in the plug-in's library, or one loaded for it
    CallThread = 2,   // it happened on the thread running the plug-in's call
    ThreadStart = 3,  // on a thread that starts in the plug-in's library, or one loaded for it
    Stack = 4,        // on a thread whose stack holds a return address into such a library
};
inline constexpr uint32_t kLastBlame = 4;

struct TCrashReport {
    uint32_t Code = 0;
    uint64_t Address = 0;
    // The helper's number of the plug-in held responsible, or kInNoPlugin.
    int32_t Plugin = kInNoPlugin;
    uint32_t Thread = 0;  // the id of the thread it happened on
    TBlame Blame = TBlame::None;
    friend bool operator==(const TCrashReport&, const TCrashReport&) = default;
};

void EncodeCrashReport(const TCrashReport& report, std::span<uint8_t, kCrashReportBytes> bytes);
// The report the bytes hold; nothing when none was written (or the bytes break its form).
std::optional<TCrashReport> DecodeCrashReport(std::span<const uint8_t, kCrashReportBytes> bytes);

}  // namespace velmira::helper
