// The messages between the program and its plug-in helper process: every message survives the
// trip through bytes, and bytes that break a rule decode to nothing, naming the rule.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "spi/HelperProtocol.h"

namespace velmira::helper {
namespace {

// A head must be exactly kHeadBytes long: one byte fewer is refused by both Encode and Decode in
// the tests below.
std::vector<uint8_t> Head(uint8_t fill) { return std::vector<uint8_t>(kHeadBytes, fill); }

struct TRoundTrip {
    const char* why;
    TMessage message;
};

TEST(HelperProtocol, EveryMessageComesBackAsItWasSent) {
    // Filled up to exactly kMaxFormats, so the limit itself must be accepted; kMaxFormats + 1 is
    // refused further down.
    TLoaded manyFormats{7, "", "00IN", "many", {}};
    for (uint32_t i = 0; i < kMaxFormats; ++i) manyFormats.Formats.emplace_back("*.x" + std::to_string(i), "X");
    // In the two pictures with blocks, the pixels start at 48, the next multiple of 16 after 40
    // and after 44. The second one's 4096 - 48 bytes then end exactly on the section's last byte,
    // the tightest fit that is still valid.
    const TRoundTrip cases[] = {
        {"hello", THello{kProtocolVersion, 4}},
        {"a path with non-ASCII letters", TLoad{"C:\\Bilder\\Mosaïk テスト\\old.spi"}},
        {"the longest path", TLoad{std::string(kMaxTextBytes, 'a')}},
        {"a loaded plug-in", TLoaded{3, "", "00IN", "Test filter", {{"*.vtp", "VTP"}, {"*.vtm", "VTM"}}}},
        {"a refused plug-in", TLoaded{-1, "not a Windows library", "", "", {}}},
        {"the most formats a plug-in may list", manyFormats},
        {"a file name and its head", TIsSupported{2, "C:\\pictures\\tiny.vtp", Head(0x5A)}},
        {"an empty file name", TIsSupported{2, "", Head(0)}},
        {"picture info asked", TGetPictureInfo{1, {0x1234, 18}}},
        {"picture info with a text", TPictureInfo{0, 1, -2, 640, 480, 72, 96, 24, std::vector<uint8_t>{'a', 'b', 0, 'd'}}},
        {"picture info with an empty text block", TPictureInfo{0, 0, 0, 1, 1, 0, 0, 8, std::vector<uint8_t>{}}},
        {"picture info without a text", TPictureInfo{2, 0, 0, 0, 0, 0, 0, 0, std::nullopt}},
        {"picture asked", TGetPicture{1, {0xFFFFFFFFFFFFFFF0u, 1u << 30}}},
        {"progress", TProgress{50, 100}},
        {"progress answered", TProgressAnswer{1}},
        {"a picture: the pixel block right after an aligned header", TPicture{0, {0x88, 40 + 16 * 4 + 8}, 40, 8}},
        {"a picture: the pixel block at the end of a larger section", TPicture{0, {0x88, 4096}, 44, 4096 - 48}},
        {"a picture that failed", TPicture{4, {}, 0, 0}},
        {"a picture done without blocks", TPicture{0, {}, 0, 0}},
        {"a result", TResult{-1}},
        {"a fault", TFault{0xC0000005u, 0x1000'2000u}},
    };
    for (const TRoundTrip& c : cases) {
        // Encode gives an empty optional for a message it refuses, so the result has to be
        // asserted before the lines below dereference it.
        const std::optional<std::vector<uint8_t>> bytes = Encode(c.message);
        ASSERT_TRUE(bytes) << c.why;
        // The size in the header counts the header's own bytes too, so it must equal the whole
        // buffer.
        EXPECT_EQ(MessageSize(*bytes), bytes->size()) << c.why;
        const TDecoded decoded = Decode(*bytes);
        ASSERT_TRUE(decoded.Message) << c.why << ": " << decoded.Error;
        EXPECT_EQ(*decoded.Message, c.message) << c.why;
        EXPECT_EQ(TypeOf(*decoded.Message), TypeOf(c.message)) << c.why;
    }
}

TEST(HelperProtocol, TheHeaderGivesTheWholeSizeAndTheType) {
    const std::vector<uint8_t> bytes = *Encode(TProgress{1, 2});
    // Written out byte by byte because a round trip would still pass if Encode and Decode changed
    // the layout together. Numbers go low byte first: 16 is the 8 header bytes plus two 4-byte
    // numbers, 8 is the type, then come 1 and 2.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{16, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
}

// A valid message with some bytes changed, cut or added.
std::vector<uint8_t> Changed(const TMessage& message, size_t at, std::vector<uint8_t> replacement) {
    // Dereferenced without a check, so the message passed in must be one that Encode accepts.
    std::vector<uint8_t> bytes = *Encode(message);
    // Overwrites in place and never grows the buffer, so at plus the replacement's length must
    // stay within the message. The size field keeps its encoded value unless at points into it:
    // writing 17 or 15 at 0 makes a 16-byte THello disagree with its own header by one.
    for (size_t i = 0; i < replacement.size(); ++i) bytes[at + i] = replacement[i];
    return bytes;
}
// Writes the buffer's real length into its first four bytes, low byte first. The buffer must
// already hold those four bytes.
void SetSize(std::vector<uint8_t>& bytes) {
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
}
// Cuts the message or pads it with zeros, then corrects the header, so that the size check passes
// and the fields are what is wrong. A THello of 16 bytes cut to 14 loses half of its last number;
// at 17 it has one byte that no field claims.
std::vector<uint8_t> Resized(const TMessage& message, size_t size) {
    std::vector<uint8_t> bytes = *Encode(message);
    bytes.resize(size, 0);
    SetSize(bytes);
    return bytes;
}
// A TPicture's bytes as a peer may send them, with no check of the sender's.
std::vector<uint8_t> PictureBytes(int32_t result, uint64_t sectionBytes, uint64_t infoBytes, uint64_t bitsBytes) {
    // Encode refuses these pictures, so the bytes are put together by hand. An encoded
    // TProgressAnswer supplies the header and the 4-byte result that a picture also begins with.
    std::vector<uint8_t> bytes = *Encode(TProgressAnswer{result});
    bytes[4] = static_cast<uint8_t>(TMessageType::Picture);
    // Four 64-bit values, low byte first: the section's handle, its size, the BITMAPINFO size and
    // the pixel size.
    for (uint64_t value : {uint64_t{0x88}, sectionBytes, infoBytes, bitsBytes})
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    // Has to come after the values are appended, since the header still gives the size of the
    // shorter TProgressAnswer.
    SetSize(bytes);
    return bytes;
}

struct TMalformed {
    const char* why;
    std::vector<uint8_t> bytes;
};

TEST(HelperProtocol, BytesThatBreakARuleAreNoMessage) {
    // The format count of this message sits at byte 29: 8 for the header, 4 for the number, 4 for
    // the empty text's length, 8 for "00IN" with its length and 5 for "x" with its length. The
    // case below raises the count from 1 to 2 there.
    const TLoaded loaded{1, "", "00IN", "x", {{"*.a", "A"}}};
    std::vector<uint8_t> tooManyFormats = *Encode(TLoaded{1, "", "", "", {}});
    // With no formats the message ends in its 4-byte count; that is taken off so that another
    // count can replace it.
    tooManyFormats.resize(tooManyFormats.size() - 4);
    for (uint8_t b : {0x01, 0x04, 0x00, 0x00}) tooManyFormats.push_back(b);  // 1025 formats follow
    SetSize(tooManyFormats);
    // The buffer really is this long, so its size field is truthful and only the limit is
    // exceeded.
    std::vector<uint8_t> hugeMessage(kMaxMessageBytes + 1, 0);
    SetSize(hugeMessage);
    // Type 0 is refused on its own account, so another type is set here.
    hugeMessage[4] = 1;
    std::vector<uint8_t> longText = *Encode(TLoad{""});
    longText.resize(kHeaderBytes);
    // Puts a length one above the limit after the bare header. The next line adds that many
    // characters, so the text does not also run past the end.
    for (uint32_t v = kMaxTextBytes + 1, i = 0; i < 4; ++i) longText.push_back(static_cast<uint8_t>(v >> (8 * i)));
    longText.resize(longText.size() + kMaxTextBytes + 1, 'a');
    SetSize(longText);
    // Needed only for its length: without a text, the flag that says so is the message's last
    // byte.
    const std::vector<uint8_t> infoBytes = *Encode(TPictureInfo{0, 0, 0, 1, 1, 0, 0, 8, std::nullopt});

    // The wrapping cases look valid to plain 64-bit sums. A pixel block of 2^64 - 8 bytes at
    // offset 48 ends at 40, inside a section of 64; a BITMAPINFO block of 2^64 - 7 bytes rounds up
    // to offset 0.
    const TMalformed cases[] = {
        {"nothing", {}},
        {"a header cut short", {8, 0, 0, 0, 1, 0, 0}},
        {"a size below the header's", Changed(THello{}, 0, {7, 0, 0, 0})},
        {"a size above the limit", hugeMessage},
        {"a size larger than the bytes", Changed(THello{}, 0, {17, 0, 0, 0})},
        {"a size smaller than the bytes", Changed(THello{}, 0, {15, 0, 0, 0})},
        {"type 0", Changed(THello{}, 4, {0})},
        {"a type past the last", Changed(THello{}, 4, {static_cast<uint8_t>(TMessageType::Fault) + 1})},
        {"a number cut short", Resized(THello{}, 14)},
        {"bytes left over", Resized(THello{}, 17)},
        {"a text running past the end", Changed(TLoad{"abc"}, 8, {4})},
        {"a text longer than its limit", longText},
        {"a text length of 4 GiB - 1", Changed(TLoad{"abc"}, 8, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"more formats than a plug-in may list", tooManyFormats},
        {"a format count past the formats sent", Changed(loaded, 8 + 4 + 4 + 8 + 5, {2})},
        {"a head one byte short", Changed(TIsSupported{1, "", Head(0)}, 8 + 4 + 4, {0xFF, 0x07})},
        {"a flag of 2", Changed(TPictureInfo{0, 0, 0, 1, 1, 0, 0, 8, std::nullopt}, infoBytes.size() - 1, {2})},
        {"a picture with an empty pixel block", PictureBytes(0, 64, 40, 0)},
        {"a picture with no BITMAPINFO block", PictureBytes(0, 64, 0, 8)},
        {"a pixel block past the section's end", PictureBytes(0, 64, 40, 17)},
        {"a BITMAPINFO block larger than the section", PictureBytes(0, 64, 65, 1)},
        {"block sizes whose sum wraps around", PictureBytes(0, 64, 40, 0xFFFFFFFFFFFFFFF8u)},
        {"an aligned offset that wraps around", PictureBytes(0, 64, 0xFFFFFFFFFFFFFFF9u, 1)},
        {"an aligned offset that wraps to 0 in a section of 2^64 - 1 bytes",
         PictureBytes(0, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFBu, 0xFFFFFFFFFFFFFFFFu)},
        {"the smallest BITMAPINFO block whose offset wraps",
         PictureBytes(0, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFF1u, 1)},
        {"a failed picture that names a section", PictureBytes(1, 64, 0, 0)},
    };
    for (const TMalformed& c : cases) {
        const TDecoded decoded = Decode(c.bytes);
        EXPECT_FALSE(decoded.Message) << c.why;
        // A refusal must always come with a reason; the text itself is not compared.
        EXPECT_NE(decoded.Error, nullptr) << c.why;
    }
}

TEST(HelperProtocol, EveryCutOfAMessageIsRefused) {
    const std::vector<uint8_t> bytes = *Encode(TLoaded{3, "", "00IN", "Test filter", {{"*.vtp", "VTP"}}});
    // Stops one short of the full length, which is the valid message.
    for (size_t size = 0; size < bytes.size(); ++size) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + size);
        // The header is made to agree with the cut, so that a size mismatch does not hide a
        // missing check on the fields. Below four bytes there is no room for the size.
        if (size >= 4) SetSize(cut);
        EXPECT_FALSE(Decode(cut).Message) << "cut to " << size << " bytes";
    }
}

TEST(HelperProtocol, TheSenderCannotWriteWhatTheReceiverWouldRefuse) {
    TLoaded tooMany{1, "", "", "", {}};
    tooMany.Formats.resize(kMaxFormats + 1);
    // The same rules as on the receiving side. In the wrapping picture, 2^64 - 5 rounds up to
    // offset 0, from where 2^64 - 1 pixel bytes would seem to fill the section exactly.
    const struct {
        const char* why;
        TMessage message;
    } cases[] = {
        {"a head of 2047 bytes", TIsSupported{1, "", std::vector<uint8_t>(kHeadBytes - 1)}},
        {"a text longer than its limit", TLoad{std::string(kMaxTextBytes + 1, 'a')}},
        {"too many formats", tooMany},
        {"a picture text longer than its limit",
         TPictureInfo{0, 0, 0, 1, 1, 0, 0, 8, std::vector<uint8_t>(kMaxPictureTextBytes + 1)}},
        {"blocks that do not fit their section", TPicture{0, {0x88, 48}, 40, 9}},
        {"a pixel offset that wraps to 0",
         TPicture{0, {0x88, 0xFFFFFFFFFFFFFFFFu}, 0xFFFFFFFFFFFFFFFBu, 0xFFFFFFFFFFFFFFFFu}},
        {"a failed picture with blocks", TPicture{2, {0x88, 48}, 40, 8}},
    };
    for (const auto& c : cases) EXPECT_FALSE(Encode(c.message)) << c.why;
}

TEST(HelperProtocol, ThePixelBlockStartsAtTheNextMultipleOf16) {
    EXPECT_EQ(PixelOffset(40), 48u);
    EXPECT_EQ(PixelOffset(48), 48u);
    EXPECT_EQ(PixelOffset(1), 16u);
    // The largest BITMAPINFO block whose offset does not wrap, at the end of the largest section:
    // the pixel block of the one byte left over would start past it.
    EXPECT_EQ(PixelOffset(0xFFFFFFFFFFFFFFF0u), 0xFFFFFFFFFFFFFFF0u);
    // 15 bytes from this offset end exactly at the section's size, 2^64 - 1; with 16 the sum wraps
    // to 0.
    EXPECT_TRUE(Encode(TPicture{0, {0x88, 0xFFFFFFFFFFFFFFFFu}, 0xFFFFFFFFFFFFFFF0u, 15}));
    EXPECT_FALSE(Encode(TPicture{0, {0x88, 0xFFFFFFFFFFFFFFFFu}, 0xFFFFFFFFFFFFFFF0u, 16}));
}

// The crash report: what the helper writes comes back; a section it never wrote to, or bytes of
// another form, give no report, so that an ending without one is charged by the other rules.
TEST(HelperProtocol, ACrashReportComesBackAndAnUnwrittenOneIsNone) {
    // One report for each way of blaming used here; kInNoPlugin goes only with TBlame::None.
    const TCrashReport reports[] = {{0xC0000005, 0x7FF612345678, 3, 0x1234, TBlame::Address},
                                    {0xC000001D, 0x401000, 0, 88, TBlame::CallThread},
                                    {kAbortCode, 0x401000, 7, 0xFFFFFFF0, TBlame::ThreadStart},
                                    {0xC0000005, 0x10, 2, 5, TBlame::Stack},
                                    {0xC00000FD, 0, kInNoPlugin, 9, TBlame::None}};
    for (const TCrashReport& report : reports) {
        std::array<uint8_t, kCrashReportBytes> bytes{};
        EncodeCrashReport(report, bytes);
        EXPECT_EQ(DecodeCrashReport(bytes), report) << report.Plugin;
        for (size_t i : {size_t{0}, size_t{3}, size_t{27}, size_t{28}, size_t{31}}) {
            std::array<uint8_t, kCrashReportBytes> broken = bytes;
            // One bit is flipped in a fresh copy each time, so a change to any one of these five
            // bytes must be enough to void the report.
            broken[i] ^= 0x80;
            EXPECT_EQ(DecodeCrashReport(broken), std::nullopt) << "byte " << i;
        }
    }
    EXPECT_EQ(DecodeCrashReport(std::array<uint8_t, kCrashReportBytes>{}), std::nullopt) << "never written";
    // A plug-in without a reason, or a reason without a plug-in, is no report of the helper's.
    for (const TCrashReport& odd : {TCrashReport{0xC0000005, 0, 1, 1, TBlame::None},
                                    TCrashReport{0xC0000005, 0, kInNoPlugin, 1, TBlame::Stack}}) {
        std::array<uint8_t, kCrashReportBytes> bytes{};
        EncodeCrashReport(odd, bytes);
        // The pairing of plug-in and blame is enforced when decoding, so the reader has to be
        // ready for no report.
        EXPECT_EQ(DecodeCrashReport(bytes), std::nullopt) << odd.Plugin;
    }
}

}  // namespace
}  // namespace velmira::helper
