#pragma once
// The XML documents of the NEVA stand-in's replies, built from the machine's values.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/vendor/neva/NevaService.h"

namespace vorn::neva {

// "about": the service's identity, six elements under the root.
std::string aboutXml(const NevaValues& values);
// "status": one "stat" per participant. With a size, sensor participants "SEN1", "SEN2", ... and
// then blank space after the root fill the document up to exactly that many bytes (when the
// document without them is not already longer).
std::string statusXml(const NevaValues& values, std::size_t size = 0);
// "participants": a "participant" with "name" and "shortDesc" per participant of "status".
std::string participantsXml(const NevaValues& values);
// The answer to a command the service does not know, or one whose values could not be read.
std::string errorXml(std::string_view command, std::string_view message);

}  // namespace vorn::neva
