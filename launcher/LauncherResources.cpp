// The resources compiled into the launcher: its version block and the application icon, group
// 101 of nine 32-bit images drawn here (a white "V" on a blue rounded square).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "launcher/Launcher.h"
#include "platform/win/Resources.h"
#include "platform/win/VersionInfo.h"

namespace vorn::launcher {

namespace {

constexpr win::WORD kLanguage = 1033;
// The edge, in pixels, of each image of the icon group.
constexpr std::uint32_t kIconSizes[] = {16, 24, 32, 48, 64, 72, 96, 128, 256};

void put(std::vector<std::uint8_t>& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Share of a pixel inside a shape, from the signed distance (in pixels) of its centre to the edge.
double coverage(double distance) {
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

double segmentDistance(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - ax - t * dx, y - ay - t * dy);
}

// One RT_ICON image: a BITMAPINFOHEADER of twice the height (colour and mask), the BGRA rows
// from the bottom up, then the mask rows, all clear (the alpha channel decides).
std::vector<std::uint8_t> iconImage(std::uint32_t size) {
    const std::uint32_t maskRow = (size + 31) / 32 * 4;
    std::vector<std::uint8_t> image;
    put(image, 40, 4);
    put(image, size, 4);
    put(image, 2 * size, 4);
    put(image, 1, 2);   // planes
    put(image, 32, 2);  // bits per pixel
    put(image, 0, 4);   // no compression
    put(image, size * size * 4 + maskRow * size, 4);
    image.resize(40, 0);
    const double s = size;
    const double margin = s / 16;
    const double radius = s * 3 / 16;
    const double half = s / 2 - margin;
    const double stroke = s * 0.07;
    for (std::uint32_t row = 0; row < size; ++row) {
        const double y = s - row - 0.5;  // rows run from the bottom up; y from the top down
        for (std::uint32_t column = 0; column < size; ++column) {
            const double x = column + 0.5;
            const double qx = std::abs(x - s / 2) - (half - radius);
            const double qy = std::abs(y - s / 2) - (half - radius);
            const double square =
                std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
            const double v = std::min(segmentDistance(x, y, s * 0.28, s * 0.3, s * 0.5, s * 0.72),
                                      segmentDistance(x, y, s * 0.5, s * 0.72, s * 0.72, s * 0.3)) -
                             stroke;
            const double white = coverage(v);
            const auto channel = [&](double blue) {
                return static_cast<std::uint8_t>(std::lround(blue + (255 - blue) * white));
            };
            image.push_back(channel(0xB5));
            image.push_back(channel(0x68));
            image.push_back(channel(0x00));
            image.push_back(static_cast<std::uint8_t>(std::lround(255 * coverage(square))));
        }
    }
    image.resize(image.size() + maskRow * size, 0);
    return image;
}

}  // namespace

void registerLauncherResources() {
    std::vector<std::uint8_t> group;
    put(group, 0, 2);  // reserved
    put(group, 1, 2);  // icons
    put(group, static_cast<std::uint32_t>(std::size(kIconSizes)), 2);
    win::WORD id = 1;
    for (const std::uint32_t size : kIconSizes) {
        std::vector<std::uint8_t> image = iconImage(size);
        group.push_back(static_cast<std::uint8_t>(size % 256));  // 256 is written as 0
        group.push_back(static_cast<std::uint8_t>(size % 256));
        put(group, 0, 2);  // no palette, reserved
        put(group, 1, 2);  // planes
        put(group, 32, 2);
        put(group, static_cast<std::uint32_t>(image.size()), 4);
        put(group, id, 2);
        win::registerProgramResource(win::makeIntResource(win::RT_ICON_ID), win::makeIntResource(id),
                                     kLanguage, std::move(image));
        ++id;
    }
    win::registerProgramResource(win::makeIntResource(win::RT_GROUP_ICON_ID),
                                 win::makeIntResource(kIconGroup), kLanguage, std::move(group));

    win::VersionBlock version;
    version.fileVersion = {2, 1, 1002, 0};
    version.productVersion = {2, 1, 1002, 0};
    version.strings = {
        {u"FileDescription", u"Quorl(R) VornStudio"}, {u"FileVersion", u"02.01.1002"},
        {u"InternalName", u"Quorl(R)VornStudio"},     {u"OriginalFilename", u"Quorl(R)VornStudio.exe"},
        {u"ProductName", u"Quorl(R)VornStudio"},      {u"ProductVersion", u"02.01.1002"}};
    win::registerProgramResource(win::makeIntResource(win::RT_VERSION_ID), win::makeIntResource(1), kLanguage,
                                 win::buildVersionResource(version));
}

}  // namespace vorn::launcher
