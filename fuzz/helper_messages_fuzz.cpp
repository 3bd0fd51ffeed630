// Feeds arbitrary bytes to the decoder of the messages between the program and its plug-in
// helper process, as either side receives them from the other. A message that decodes must
// encode again to exactly the same bytes (one way to write each message, so nothing a check
// passed can mean two things), and the size its header announces must be its own. The first
// bytes are read as a helper's crash report too, which must come back the same way.
//
// Built with VELMIRA_FUZZ_REPLAYER defined and without -fsanitize=fuzzer, the same file is a plain
// program that runs the entry once for each file named on its command line.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "spi/HelperProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmira::helper;
    const std::span<const uint8_t> bytes(data, size);
    if (size >= kCrashReportBytes) {
        const std::span<const uint8_t, kCrashReportBytes> reportBytes(data, kCrashReportBytes);
        if (const std::optional<TCrashReport> report = DecodeCrashReport(reportBytes)) {
            std::array<uint8_t, kCrashReportBytes> written{};
            EncodeCrashReport(*report, written);
            if (!std::equal(written.begin(), written.end(), reportBytes.begin())) std::abort();
        }
    }
    const TDecoded decoded = Decode(bytes);
    if (!decoded.Message) {
        if (!decoded.Error) std::abort();  // refused without a reason
        return 0;
    }
    if (MessageSize(bytes) != size) std::abort();
    const std::optional<std::vector<uint8_t>> again = Encode(*decoded.Message);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), bytes.begin())) std::abort();
    return 0;
}

#include "Replayer.h"
