#include "platform/vendor/neva/NevaReplies.h"

#include <cmath>
#include <optional>

namespace vorn::neva {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

void appendElement(std::string& out, std::string_view indent, std::string_view name, std::string_view text) {
    out.append(indent).append("<").append(name).append(">");
    appendEscaped(out, text);
    out.append("</").append(name).append(">\n");
}

std::string whole(double value) {
    return std::to_string(std::lround(value));
}

// Watts as the service reports them: whole milliwatts.
std::string milliwatts(double watts) {
    return std::to_string(std::llround(watts * 1000.0));
}

bool hasPackage(const NevaValues& v) {
    return v.packageTemperatureC || v.packagePowerW || v.coresPowerW || v.graphicsPowerW || v.tjMaxC ||
           v.powerLimit1W || v.powerLimit2W;
}

struct Participant {
    std::string name;
    std::string description;
};

std::vector<Participant> participantsOf(const NevaValues& v) {
    std::vector<Participant> list;
    if (hasPackage(v)) {
        list.push_back({"CPU0", "Processor package"});
    }
    if (v.chipsetTemperatureC) {
        list.push_back({"PCH0", "Platform controller hub"});
    }
    for (std::size_t i = 0; i < v.batteryChargePercent.size(); ++i) {
        list.push_back({"BAT" + std::to_string(i), "Battery " + std::to_string(i + 1)});
    }
    return list;
}

void appendPackage(std::string& out, const NevaValues& v) {
    out += " <stat>\n  <name>CPU0</name>\n  <domain>\n   <name>DFL</name>\n";
    if (v.packageTemperatureC) {
        appendElement(out, "   ", "temp", whole(*v.packageTemperatureC));
    }
    if (v.packagePowerW) {
        appendElement(out, "   ", "power", milliwatts(*v.packagePowerW));
    }
    if (v.tjMaxC) {
        appendElement(out, "   ", "crt", whole(*v.tjMaxC));
        appendElement(out, "   ", "psv", whole(*v.tjMaxC - 5.0));
    }
    if (v.powerLimit1W || v.powerLimit2W) {
        out += "   <result>\n    <tableRow>\n     <limits>\n";
        if (v.powerLimit1W) {
            appendElement(out, "      ", "powerLimit1", milliwatts(*v.powerLimit1W));
        }
        if (v.powerLimit2W) {
            appendElement(out, "      ", "powerLimit2", milliwatts(*v.powerLimit2W));
        }
        out += "     </limits>\n    </tableRow>\n   </result>\n";
    }
    out += "  </domain>\n";
    auto powerDomain = [&](std::string_view name, const std::optional<double>& watts) {
        if (watts) {
            out.append("  <domain>\n   <name>").append(name).append("</name>\n");
            appendElement(out, "   ", "power", milliwatts(*watts));
            out += "  </domain>\n";
        }
    };
    powerDomain("CORE", v.coresPowerW);
    powerDomain("GFX", v.graphicsPowerW);
    out += " </stat>\n";
}

void appendSingleValue(std::string& out, std::string_view participant, std::string_view element,
                       std::string_view value) {
    out.append(" <stat>\n  <name>").append(participant).append("</name>\n  <domain>\n   <name>DFL</name>\n");
    appendElement(out, "   ", element, value);
    out += "  </domain>\n </stat>\n";
}

}  // namespace

std::string aboutXml(const NevaValues& values) {
    std::string out(kXmlDeclaration);
    out += "<about>\n";
    appendElement(out, " ", "serviceName", "NEVA platform thermal service (simulated)");
    appendElement(out, " ", "version", "9.0.1.4");
    appendElement(out, " ", "platform", values.platformName.empty() ? "unknown" : values.platformName);
    appendElement(out, " ", "build", "vorn-stand-in");
    appendElement(out, " ", "participantCount", std::to_string(participantsOf(values).size()));
    appendElement(out, " ", "policyCount", "0");
    out += "</about>\n";
    return out;
}

std::string statusXml(const NevaValues& values, std::size_t size) {
    std::string out(kXmlDeclaration);
    out += "<status>\n";
    if (hasPackage(values)) {
        appendPackage(out, values);
    }
    if (values.chipsetTemperatureC) {
        appendSingleValue(out, "PCH0", "temp", whole(*values.chipsetTemperatureC));
    }
    for (std::size_t i = 0; i < values.batteryChargePercent.size(); ++i) {
        appendSingleValue(out, "BAT" + std::to_string(i), "battery", whole(values.batteryChargePercent[i]));
    }
    constexpr std::string_view kEnd = "</status>\n";
    if (size > 0) {
        const std::string sensorTemp = whole(values.packageTemperatureC.value_or(35.0));
        std::string sensor;
        for (unsigned n = 1;; ++n) {
            sensor.clear();
            appendSingleValue(sensor, "SEN" + std::to_string(n), "temp", sensorTemp);
            if (out.size() + sensor.size() + kEnd.size() > size) {
                break;
            }
            out += sensor;
        }
    }
    out += kEnd;
    if (out.size() < size) {
        out.append(size - out.size(), ' ');
    }
    return out;
}

std::string participantsXml(const NevaValues& values) {
    std::string out(kXmlDeclaration);
    out += "<participants>\n";
    for (const auto& p : participantsOf(values)) {
        out += " <participant>\n";
        appendElement(out, "  ", "name", p.name);
        appendElement(out, "  ", "shortDesc", p.description);
        out += " </participant>\n";
    }
    out += "</participants>\n";
    return out;
}

std::string errorXml(std::string_view command, std::string_view message) {
    std::string out(kXmlDeclaration);
    out += "<error>\n";
    appendElement(out, " ", "command", command);
    appendElement(out, " ", "message", message);
    out += "</error>\n";
    return out;
}

}  // namespace vorn::neva
