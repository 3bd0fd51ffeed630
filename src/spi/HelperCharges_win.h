// Whom an ending of a helper is charged to, and the count that sets a plug-in aside: by picture,
// across every helper of the program. Internal to the plug-in host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "HelperProtocol.h"

namespace velmira::helperhost {

// A plug-in that ended a helper in this many pictures in a row is set aside for the rest of the run.
inline constexpr int kEndingsToSetAside = 3;

// Whether the plug-in at path is set aside.
bool SetAside(const std::string& path);
// The plug-in's GetPicture returned without an ending: its count starts again.
void NotePicture(const std::string& path);
// An ending charged to the plug-in at path (empty: to nobody), in its own call or outside it.
void Charge(const std::string& path, bool inItsOwnCall);

// Whom an ending is charged to: with the helper's report (one that agrees with how the helper
// ended), the plug-in it holds responsible (on the call's own thread, running); without one, the
// plug-in whose call was running (empty between calls). plugins: the helper's numbers by path.
std::string Culprit(const std::optional<helper::TCrashReport>& report, const std::string& running,
                    const std::map<std::string, int32_t>& plugins);

// Who an ending was charged to, for the message of a call of the plug-in at fileName.
std::string ChargedText(const std::string& culprit, const std::string& fileName);

}  // namespace velmira::helperhost
