/*
 * Turns each message into its bytes and back, and does the same for the fixed 32-byte crash
 * report. Encode takes the type number from the variant's index and has an overloaded Fields
 * append the payload to a TWriter, whose Finish fills in the size or gives nothing when a limit
 * was broken. Decode goes the other way: it checks the header, lets DecodeAs choose the struct by
 * its type number, and reads the fields through a TReader that holds on to its first error. Both
 * directions apply the same limits, so the two Fields overloads of a message have to change
 * together.
 */
#include "HelperProtocol.h"

#include <cstdint>
#include <type_traits>

namespace velmira::helper {

namespace {

// Appends a message's fields; remembers the first limit a field breaks.
class TWriter {
public:
    // The eight header bytes go in first, so FBytes.size() counts the whole message and Finish can
    // overwrite the first four bytes in place.
    explicit TWriter(TMessageType type) {
        U32(0);  // the size, filled in by Finish
        U32(static_cast<uint32_t>(type));
    }
    void U16(uint16_t value) {
        FBytes.push_back(static_cast<uint8_t>(value));
        FBytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    void U32(uint32_t value) {
        U16(static_cast<uint16_t>(value));
        U16(static_cast<uint16_t>(value >> 16));
    }
    void U64(uint64_t value) {
        U32(static_cast<uint32_t>(value));
        U32(static_cast<uint32_t>(value >> 32));
    }
    void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
    void I16(int16_t value) { U16(static_cast<uint16_t>(value)); }
    void Bool(bool value) { FBytes.push_back(value ? 1 : 0); }
    // An over-long field is still appended and only FOk records it; Finish then refuses the whole
    // message, so callers need not test each field. The cast of the length can drop bits only for
    // a size above any 32-bit limit, which has already cleared FOk.
    void Bytes(std::span<const uint8_t> bytes, uint32_t limit) {
        if (bytes.size() > limit) FOk = false;
        U32(static_cast<uint32_t>(bytes.size()));
        FBytes.insert(FBytes.end(), bytes.begin(), bytes.end());
    }
    void Text(const std::string& text, uint32_t limit = kMaxTextBytes) {
        Bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, limit);
    }
    void Section(const TSection& section) {
        U64(section.Handle);
        U64(section.Bytes);
    }
    void Check(bool rule) { FOk = FOk && rule; }
    // Works once per writer, since the buffer is moved out. A TProgressAnswer with Answer 0 has 8
    // header bytes and 4 payload bytes, so it becomes 0C 00 00 00, 09 00 00 00, 00 00 00 00.
    std::optional<std::vector<uint8_t>> Finish() {
        if (!FOk || FBytes.size() > kMaxMessageBytes) return std::nullopt;
        const uint32_t size = static_cast<uint32_t>(FBytes.size());
        for (int i = 0; i < 4; ++i) FBytes[i] = static_cast<uint8_t>(size >> (8 * i));
        return std::move(FBytes);
    }

private:
    std::vector<uint8_t> FBytes;
    bool FOk = true;
};

// Reads a payload's fields in order. The first field that does not fit, or breaks its rule,
// sets the error; every later read gives zeros and changes nothing.
class TReader {
public:
    explicit TReader(std::span<const uint8_t> payload) : FBytes(payload) {}
    const char* Error() const { return FError; }
    void Fail(const char* rule) {
        if (!FError) FError = rule;
    }
    uint16_t U16() {
        if (!Have(2, "a number past the message's end")) return 0;
        const uint16_t value = static_cast<uint16_t>(FBytes[FAt] | FBytes[FAt + 1] << 8);
        FAt += 2;
        return value;
    }
    uint32_t U32() {
        // The low half needs a statement of its own: C++ does not fix the order in which the
        // operands of | are evaluated, and the two reads must happen in byte order.
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    uint64_t U64() {
        const uint64_t low = U32();
        return low | static_cast<uint64_t>(U32()) << 32;
    }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    int16_t I16() { return static_cast<int16_t>(U16()); }
    bool Bool() {
        if (!Have(1, "a flag past the message's end")) return false;
        const uint8_t value = FBytes[FAt++];
        if (value > 1) Fail("a flag that is neither 0 nor 1");
        return value == 1;
    }
    std::vector<uint8_t> Bytes(uint32_t limit) {
        const uint32_t length = U32();
        if (length > limit) Fail("a text or byte string longer than its limit");
        // The length is compared with the bytes really left before the vector is made, so a false
        // length cannot cause an allocation larger than the message itself.
        if (FError || !Have(length, "a text or byte string past the message's end")) return {};
        std::vector<uint8_t> bytes(FBytes.begin() + FAt, FBytes.begin() + FAt + length);
        FAt += length;
        return bytes;
    }
    std::string Text(uint32_t limit = kMaxTextBytes) {
        const std::vector<uint8_t> bytes = Bytes(limit);
        return std::string(bytes.begin(), bytes.end());
    }
    TSection Section() {
        TSection section;
        section.Handle = U64();
        section.Bytes = U64();
        return section;
    }
    void End() {
        if (FAt != FBytes.size()) Fail("bytes left over after the message's fields");
    }

private:
    // FAt never passes FBytes.size(), because it moves only after this check succeeds; the
    // subtraction therefore cannot wrap around, as FAt + count could for a huge count.
    bool Have(size_t count, const char* rule) {
        if (FError) return false;
        if (FBytes.size() - FAt < count) {
            Fail(rule);
            return false;
        }
        return true;
    }

    std::span<const uint8_t> FBytes;
    size_t FAt = 0;
    // Decode hands this pointer out after the reader is gone, so a rule passed to Fail must be a
    // string literal or live as long as one.
    const char* FError = nullptr;
};

// Whether two decoded blocks fit their section: the BITMAPINFO block first, the pixel block at
// its aligned offset, neither empty, without overflow. A failed picture has none, nor has a
// picture the plug-in called done without handing over both blocks.
bool BlocksFit(const TPicture& picture) {
    // A section with Handle 0 but a size is not "none": it names the kept section, and its blocks
    // go through the size checks below.
    const bool none = picture.Blocks == TSection{} && picture.InfoBytes == 0 && picture.BitsBytes == 0;
    if (picture.Result != 0 || none) return none;
    if (picture.InfoBytes == 0 || picture.BitsBytes == 0) return false;
    if (picture.InfoBytes > picture.Blocks.Bytes) return false;
    // Rounded up to the alignment, a BITMAPINFO block this close to 2^64 would wrap around to 0.
    if (picture.InfoBytes > UINT64_MAX - (kBlockAlignment - 1)) return false;
    const uint64_t bitsAt = PixelOffset(picture.InfoBytes);
    // The first test keeps the subtraction from wrapping: 40 info bytes in a 45-byte section put
    // the pixels at 48, already past the end. Comparing with the space left, instead of adding,
    // avoids overflow for a huge BitsBytes. With 40 info bytes and 100 pixel bytes, the section
    // must hold at least 148.
    return bitsAt <= picture.Blocks.Bytes && picture.BitsBytes <= picture.Blocks.Bytes - bitsAt;
}

// Each message's fields, in order, for writing and reading alike.
void Fields(TWriter& w, const THello& m) {
    w.U32(m.Version);
    w.U32(m.PointerBytes);
}
// Any version and pointer size decode without error here; comparing them with its own is left to
// the receiver.
void Fields(TReader& r, THello& m) {
    m.Version = r.U32();
    m.PointerBytes = r.U32();
}

void Fields(TWriter& w, const TLoad& m) { w.Text(m.Path); }
void Fields(TReader& r, TLoad& m) { m.Path = r.Text(); }

void Fields(TWriter& w, const TLoaded& m) {
    w.I32(m.Plugin);
    w.Text(m.Refusal);
    w.Text(m.Kind);
    w.Text(m.Description);
    w.Check(m.Formats.size() <= kMaxFormats);
    w.U32(static_cast<uint32_t>(m.Formats.size()));
    for (const auto& [pattern, type] : m.Formats) {
        w.Text(pattern);
        w.Text(type);
    }
}
void Fields(TReader& r, TLoaded& m) {
    m.Plugin = r.I32();
    m.Refusal = r.Text();
    m.Kind = r.Text();
    m.Description = r.Text();
    const uint32_t count = r.U32();
    if (count > kMaxFormats) return r.Fail("more formats than a plug-in may list");
    // Stopping at the first error matters because failed reads return empty texts: a count of 1024
    // in a cut-off message would otherwise add up to 1024 empty pairs. As it is, at most one is
    // added, and Decode drops the message.
    for (uint32_t i = 0; i < count && !r.Error(); ++i) {
        std::string pattern = r.Text();
        std::string type = r.Text();
        m.Formats.emplace_back(std::move(pattern), std::move(type));
    }
}

void Fields(TWriter& w, const TIsSupported& m) {
    w.I32(m.Plugin);
    w.Text(m.FileName);
    // Bytes enforces only an upper limit, so a head of 2047 bytes would pass it; this check
    // demands the exact length.
    w.Check(m.Head.size() == kHeadBytes);
    w.Bytes(m.Head, kHeadBytes);
}
void Fields(TReader& r, TIsSupported& m) {
    m.Plugin = r.I32();
    m.FileName = r.Text();
    m.Head = r.Bytes(kHeadBytes);
    if (m.Head.size() != kHeadBytes) r.Fail("a file head that is not 2048 bytes");
}

void Fields(TWriter& w, const TGetPictureInfo& m) {
    w.I32(m.Plugin);
    w.Section(m.Data);
}
void Fields(TReader& r, TGetPictureInfo& m) {
    m.Plugin = r.I32();
    m.Data = r.Section();
}

void Fields(TWriter& w, const TPictureInfo& m) {
    w.I32(m.Result);
    w.I32(m.Left);
    w.I32(m.Top);
    w.I32(m.Width);
    w.I32(m.Height);
    w.U16(m.XDensity);
    w.U16(m.YDensity);
    w.I16(m.ColorDepth);
    // The flag keeps a missing text apart from an empty one: missing is the single byte 0, empty
    // is the byte 1 followed by a length of 0.
    w.Bool(m.Text.has_value());
    if (m.Text) w.Bytes(*m.Text, kMaxPictureTextBytes);
}
void Fields(TReader& r, TPictureInfo& m) {
    m.Result = r.I32();
    m.Left = r.I32();
    m.Top = r.I32();
    m.Width = r.I32();
    m.Height = r.I32();
    m.XDensity = r.U16();
    m.YDensity = r.U16();
    m.ColorDepth = r.I16();
    if (r.Bool()) m.Text = r.Bytes(kMaxPictureTextBytes);
}

void Fields(TWriter& w, const TGetPicture& m) {
    w.I32(m.Plugin);
    w.Section(m.Data);
}
void Fields(TReader& r, TGetPicture& m) {
    m.Plugin = r.I32();
    m.Data = r.Section();
}

void Fields(TWriter& w, const TProgress& m) {
    w.I32(m.Num);
    w.I32(m.Denom);
}
void Fields(TReader& r, TProgress& m) {
    m.Num = r.I32();
    m.Denom = r.I32();
}

void Fields(TWriter& w, const TProgressAnswer& m) { w.I32(m.Answer); }
void Fields(TReader& r, TProgressAnswer& m) { m.Answer = r.I32(); }

void Fields(TWriter& w, const TPicture& m) {
    w.I32(m.Result);
    w.Section(m.Blocks);
    w.U64(m.InfoBytes);
    w.U64(m.BitsBytes);
    w.Check(BlocksFit(m));
}
void Fields(TReader& r, TPicture& m) {
    m.Result = r.I32();
    m.Blocks = r.Section();
    m.InfoBytes = r.U64();
    m.BitsBytes = r.U64();
    if (!r.Error() && !BlocksFit(m)) r.Fail("decoded blocks that do not fit their section");
}

void Fields(TWriter& w, const TResult& m) { w.I32(m.Value); }
void Fields(TReader& r, TResult& m) { m.Value = r.I32(); }

void Fields(TWriter& w, const TFault& m) {
    w.U32(m.Code);
    w.U64(m.Address);
}
void Fields(TReader& r, TFault& m) {
    m.Code = r.U32();
    m.Address = r.U64();
}

// The variant's alternatives are in the order of the message types, from Hello = 1.
template <size_t Index = 0>
std::optional<TMessage> DecodeAs(uint32_t type, TReader& reader) {
    if constexpr (Index < std::variant_size_v<TMessage>) {
        // Each step tries the next alternative: type 3 fails at Index 0 and 1 and matches at Index
        // 2, TLoaded. Types 0 and 13 match none of the twelve and reach the else branch, which
        // also ends the template recursion.
        if (type != Index + 1) return DecodeAs<Index + 1>(type, reader);
        std::variant_alternative_t<Index, TMessage> message;
        Fields(reader, message);
        return TMessage(std::move(message));
    } else {
        reader.Fail("an unknown message type");
        return std::nullopt;
    }
}

}  // namespace

// Relies on TMessageType and the variant listing the messages in the same order; a new message has
// to take the same place in both, or it would travel under another's number.
TMessageType TypeOf(const TMessage& message) { return static_cast<TMessageType>(message.index() + 1); }

std::optional<std::vector<uint8_t>> Encode(const TMessage& message) {
    TWriter writer(TypeOf(message));
    std::visit([&](const auto& m) { Fields(writer, m); }, message);
    return writer.Finish();
}

// Needs only the first 8 bytes, so a receiver can call it before the payload has arrived and learn
// how many bytes to read. Accepted sizes run from 8, a bare header, to 1048576.
std::optional<uint32_t> MessageSize(std::span<const uint8_t> header) {
    if (header.size() < kHeaderBytes) return std::nullopt;
    const uint32_t size = TReader(header.first(4)).U32();
    if (size < kHeaderBytes || size > kMaxMessageBytes) return std::nullopt;
    return size;
}

TDecoded Decode(std::span<const uint8_t> bytes) {
    const std::optional<uint32_t> size = MessageSize(bytes);
    if (!size) return {std::nullopt, "a header whose size is below 8 bytes or above the limit"};
    // From here on bytes holds at least a full header, which makes both subspan calls below valid.
    if (*size != bytes.size()) return {std::nullopt, "a size that is not the message's own"};
    TReader header(bytes.subspan(4, 4));
    const uint32_t type = header.U32();
    TReader reader(bytes.subspan(kHeaderBytes));
    std::optional<TMessage> message = DecodeAs(type, reader);
    // Has to run before the error is tested, as it may set one. After an earlier failure it
    // changes nothing, so the rule reported is still the first one broken.
    reader.End();
    if (reader.Error()) return {std::nullopt, reader.Error()};
    return {std::move(message), nullptr};
}

namespace {

// Marks a written report: a section the helper never wrote to is all zeros.
constexpr uint32_t kCrashReportMark = 0x52435256;  // "VRCR"

// Goes from the last byte to the first, shifting the higher ones up: 34 12 gives 0x12, then
// 0x1234. The test i-- > 0 lets the unsigned index reach 0 and stop without wrapping.
uint64_t LittleEndian(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// The span's length sets the width written; higher bits of the value are dropped.
void PutLittleEndian(std::span<uint8_t> bytes, uint64_t value) {
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

// Layout by offset: mark 0, code 4, address 8, plug-in 16, thread 20, blame 24, and a zero word at
// 28 that DecodeCrashReport insists on. Changing it means changing both functions.
void EncodeCrashReport(const TCrashReport& report, std::span<uint8_t, kCrashReportBytes> bytes) {
    PutLittleEndian(bytes.subspan(4, 4), report.Code);
    PutLittleEndian(bytes.subspan(8, 8), report.Address);
    PutLittleEndian(bytes.subspan(16, 4), static_cast<uint32_t>(report.Plugin));
    PutLittleEndian(bytes.subspan(20, 4), report.Thread);
    PutLittleEndian(bytes.subspan(24, 4), static_cast<uint32_t>(report.Blame));
    PutLittleEndian(bytes.subspan(28, 4), 0);
    PutLittleEndian(bytes.subspan(0, 4), kCrashReportMark);  // last: the report is whole once marked
}

std::optional<TCrashReport> DecodeCrashReport(std::span<const uint8_t, kCrashReportBytes> bytes) {
    if (LittleEndian(bytes.subspan(0, 4)) != kCrashReportMark || LittleEndian(bytes.subspan(28, 4)) != 0)
        return std::nullopt;
    TCrashReport report;
    report.Code = static_cast<uint32_t>(LittleEndian(bytes.subspan(4, 4)));
    report.Address = LittleEndian(bytes.subspan(8, 8));
    // Narrowing to 32 bits before the signed cast restores negatives: FF FF FF FF reads as
    // 4294967295 and becomes -1, kInNoPlugin.
    report.Plugin = static_cast<int32_t>(static_cast<uint32_t>(LittleEndian(bytes.subspan(16, 4))));
    report.Thread = static_cast<uint32_t>(LittleEndian(bytes.subspan(20, 4)));
    const uint32_t blame = static_cast<uint32_t>(LittleEndian(bytes.subspan(24, 4)));
    // The range of blame is checked while it is still a plain number, before the cast to TBlame; a
    // new reason therefore also needs kLastBlame raised.
    if (report.Plugin < kInNoPlugin || blame > kLastBlame) return std::nullopt;
    // A plug-in is held responsible for some reason, and a reason names a plug-in.
    report.Blame = static_cast<TBlame>(blame);
    // Plug-in -1 with blame 2 is refused, and so is plug-in 0 with blame 0; -1 with 0, or 0 with
    // 2, passes.
    if ((report.Plugin == kInNoPlugin) != (report.Blame == TBlame::None)) return std::nullopt;
    return report;
}

}  // namespace velmira::helper
