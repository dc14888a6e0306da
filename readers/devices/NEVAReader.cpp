/*
 * Sends text commands to a service on the loopback address and folds its XML answers into a JSON
 * tree of named values. Init reads the configuration, connects and fills the tree; the first
 * GetValue starts pollingLoop, which refreshes it through GetNEVATreeViewData. A command goes
 * through ExecuteNEVACommand, which takes the reply from the socket or from a file; the XML
 * helpers then walk the reply and setValue stores its texts. routineMutex_ is taken first, then
 * connectionMutex_ or treeMutex_, and those two are not held together, so requests are answered
 * while an exchange is still waiting. pollMutex_ stands apart and guards the start and stop of the
 * thread.
 */
#include "readers/devices/NEVAReader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "telemetry/xml/XmlInterface.h"

namespace vorn::api {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoFile = "NEVAInfo.json";
constexpr const char* kOfflineFolder = "NEVAXML";
constexpr const char* kDumpFolder = "NEVAXmlDump";
// The second H and the second S are literal letters behind the hour and the seconds.
constexpr const char* kDumpTimeFormat = "_%d-%m-%y_%HH-%M-%SS.xml";
// The upgrade answer is a status line and a few headers.
constexpr std::size_t kMaxUpgradeAnswer = 4096;

// ---- XML walking (libxml2 names text nodes "text"; every other node counts as an element) ----

// A text from the XML reader, released when it goes.
class XmlText {
  public:
    // Takes ownership of the text. Null is a valid state and also reaches HaldenXmlFree in the
    // destructor, as happens for each NodeText that borrows its text.
    explicit XmlText(xmlChar* text) : text_(text) {}
    ~XmlText() { HaldenXmlFree(text_); }
    // Two copies would release the same text twice.
    XmlText(const XmlText&) = delete;
    XmlText& operator=(const XmlText&) = delete;
    explicit operator bool() const { return text_ != nullptr; }
    const char* get() const { return reinterpret_cast<const char*>(text_); }

  private:
    xmlChar* text_;
};

// The text of a node: the document's own where it is one text node, else a copy.
class NodeText {
  public:
    explicit NodeText(xmlNodePtr node)
        : borrowed_(HaldenXmlGetNodeSingleText(node)),
          owned_(borrowed_ != nullptr ? nullptr : HaldenXmlGetNodeContent(node)) {}
    explicit operator bool() const { return get() != nullptr; }
    // A borrowed text lives as long as the XmlDocument, a copied one as long as this NodeText, so
    // the pointer must not outlive either.
    const char* get() const {
        return borrowed_ != nullptr ? reinterpret_cast<const char*>(borrowed_) : owned_.get();
    }

  private:
    // Must stay declared before owned_: members are initialized in this order, and the initializer
    // of owned_ reads borrowed_ to decide whether a copy is needed.
    const xmlChar* borrowed_;
    XmlText owned_;
};

// Owns a parsed document. Nodes, their names and borrowed texts point into it, so it has to
// outlive the walk over them.
class XmlDocument {
  public:
    // The parser takes a 32-bit length. A longer text is not parsed and leaves the document null,
    // which callers see as a parse failure instead of a wrapped length.
    explicit XmlDocument(const std::string& text)
        : document_(text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                        ? HaldenXmlParseXMLBuffer(text.data(), static_cast<std::int32_t>(text.size()))
                        : nullptr) {}
    ~XmlDocument() {
        if (document_ != nullptr) HaldenXmlFreeDocPtr(document_);
    }
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    explicit operator bool() const { return document_ != nullptr; }
    // Callers test the document for null before they ask for its root.
    xmlNodePtr root() const { return HaldenXmlGetRootElement(document_); }

  private:
    xmlDocPtr document_;
};

const char* nameOf(xmlNodePtr node) {
    return reinterpret_cast<const char*>(HaldenXmlGetNodeElementName(node));
}

// A node without a name matches nothing, so the comparison does not meet a null pointer.
bool named(xmlNodePtr node, const char* name) {
    const char* own = nameOf(node);
    return own != nullptr && std::strcmp(own, name) == 0;
}

// HaldenXmlGetNextNodeChild with a null second argument starts at the first child; with the same
// node twice it steps to the node's next sibling. Text nodes, such as the line breaks between
// elements, are passed over.
xmlNodePtr GetFirstElementChild(xmlNodePtr node) {
    for (xmlNodePtr child = HaldenXmlGetNextNodeChild(node, nullptr); child != nullptr;
         child = HaldenXmlGetNextNodeChild(child, child)) {
        if (!named(child, "text")) return child;
    }
    return nullptr;
}

xmlNodePtr GetNextElementSibling(xmlNodePtr node) {
    for (xmlNodePtr next = HaldenXmlGetNextNodeChild(node, node); next != nullptr;
         next = HaldenXmlGetNextNodeChild(next, next)) {
        if (!named(next, "text")) return next;
    }
    return nullptr;
}

// The search starts behind the given node, so passing the last match back in walks through the
// siblings of that name one after the other.
xmlNodePtr GetNextNodeWithGivenName(xmlNodePtr node, const char* name) {
    for (xmlNodePtr next = HaldenXmlGetNextNodeChild(node, node); next != nullptr;
         next = HaldenXmlGetNextNodeChild(next, next)) {
        if (named(next, name)) return next;
    }
    return nullptr;
}

// The first child is tested here because GetNextNodeWithGivenName looks only behind the node it is
// given. Null when there are no children or none has the name.
xmlNodePtr GetChildNodeWithGivenName(xmlNodePtr node, const char* name) {
    const xmlNodePtr first = HaldenXmlGetNextNodeChild(node, nullptr);
    if (first == nullptr || named(first, name)) return first;
    return GetNextNodeWithGivenName(first, name);
}

// Rounded up, so that 0.4 ms left counts as 1 ms and not as an expired deadline. Zero or negative
// once the deadline has passed.
std::chrono::milliseconds remainingUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

NEVAReader::NEVAReader() : NEVAReader(Options{}) {}

NEVAReader::NEVAReader(Options options)
    // The factory's name is not kept: the reader's base name stays empty.
    : DeviceReader("", AppSettings{}, nullptr, nullptr),
      options_(std::move(options)),
      temperatureNames_{"temp", "wrm", "hot", "crt", "psv", "tempAux0", "tempAux1", "tempHyst", "ac0",
                        "ac1",  "ac2", "ac3", "ac4", "ac5", "ac6",      "ac7",      "ac8",      "ac9"},
      powerNames_{"power",
                  "powerAux0",
                  "powerAux1",
                  "powerLimit1",
                  "powerLimit2",
                  "powerLimit3",
                  "powerLimit4",
                  "platformPowerLimit1",
                  "platformPowerLimit2",
                  "platformPowerLimit3",
                  "platformPowerLimit4"},
      batteryNames_{"battery"} {
    // One look-up per value: the first set that names an element gives its unit.
    static const std::string degrees = "Degree C", milliwatts = "mW", percent = "%";
    // units_ stores pointers to the static strings above, which outlive the reader, so no unit
    // text is copied per name.
    for (const auto& [names, unit] :
         {std::pair{&temperatureNames_, &degrees}, std::pair{&powerNames_, &milliwatts},
          std::pair{&batteryNames_, &percent}}) {
        for (const auto& name : *names) units_.emplace(name, unit);
    }
}

NEVAReader::~NEVAReader() {
    {
        // The flag changes under the mutex so that pollingLoop cannot test it, miss the
        // notification and then sleep a whole period. GetValue starts no thread once it is set.
        std::lock_guard lock(pollMutex_);
        stopping_ = true;
        runFlag_ = false;
    }
    // connectionMutex_ is not taken below, since a running exchange holds it until its time-out.
    // The socket is only shut down there: its descriptor stays open until the thread is joined, so
    // the number cannot be reused under a running receive.
    wake_.notify_all();
    // An exchange in progress ends at once instead of at its time-out.
    if (const int socket = serviceSocket_.load(); socket >= 0) ::shutdown(socket, SHUT_RDWR);
    // Joined without pollMutex_, which pollingLoop needs to get back before it can see stopping_
    // and return.
    if (pollingThread_.joinable()) pollingThread_.join();
    if (!config_.offline()) closeConnection();
}

// ---- Configuration ----

bool NEVAReader::ReadNEVAInfo() {
    // Filled on the side and stored in config_ at the end, so a file that turns out bad halfway
    // leaves no mixture of its values and the defaults.
    Configuration config;
    nlohmann::json file;
    try {
        readJsonFile(kInfoFile, file, options_.workingFolder);
    } catch (const std::exception& e) {
        // The two cases are told apart by the exception's text, so this comparison depends on the
        // exact wording readJsonFile uses for a missing file.
        config_ = config;
        // No file: the defaults. A file that does not parse: not available.
        if (std::string(e.what()) == std::string(kInfoFile) + ": does not exist") return true;
        return false;
    }
    const std::pair<const char*, std::int32_t*> keys[] = {
        {"PollingPeriod", &config.pollingPeriod},     {"DumpNEVAXml", &config.dumpNEVAXml},
        {"PluginOptions", &config.pluginOptions},     {"StartSequence", &config.startSequence},
        {"NEVAServicePort", &config.nevaServicePort},
    };
    bool wellFormed = true;
    // A file that parses but holds something other than an object, such as an array, counts as
    // well formed and gives the defaults.
    if (file.is_object()) {
        for (const auto& [key, member] : keys) {
            const auto value = file.find(key);
            if (value == file.end()) continue;
            // The range is checked on the double because converting one that does not fit into 32
            // bits is undefined. Fractions are cut off: 2500.9 becomes 2500.
            const bool fits = value->is_number() &&
                              value->get<double>() >= std::numeric_limits<std::int32_t>::min() &&
                              value->get<double>() <= std::numeric_limits<std::int32_t>::max();
            if (!fits) {
                wellFormed = false;
                break;
            }
            *member = static_cast<std::int32_t>(value->get<double>());
        }
    }
    // One bad value discards the good ones too: a PollingPeriod of 2000 next to a NEVAServicePort
    // given as text yields 5000 and 8888.
    config_ = wellFormed ? config : Configuration{};
    return wellFormed;
}

// The order matters: the parser is set up before any reply is parsed, and the configuration
// decides between socket and files before the first command. A failure stops the sequence but does
// not keep GetValue from starting the polling thread later.
std::int32_t NEVAReader::Init() {
    HaldenInitializeXMLParser();
    if (!ReadNEVAInfo()) return 1;
    // The second call runs only when the first one failed, as && stops at the first zero.
    if (!config_.offline() && InitNEVAConnection() != 0 && InitNEVAConnection() != 0) return 1;
    if (const std::int32_t result = GetCommonData(); result != 0) return result;
    return GetNEVATreeViewData(true);
}

// ---- Connection ----

void NEVAReader::closeConnection() {
    // Waits for a command in progress to finish with the socket. The exchange with -1 makes a
    // repeated call find nothing to close.
    std::lock_guard lock(connectionMutex_);
    if (const int socket = serviceSocket_.exchange(-1); socket >= 0) ::close(socket);
}

std::int32_t NEVAReader::InitNEVAConnection() {
    // Called before the lock is taken: closeConnection locks the same mutex, which is not
    // recursive.
    closeConnection();
    std::lock_guard lock(connectionMutex_);
    int socket = -1;
    try {
        // Only the low 16 bits are used, so a configured 70000 becomes port 4464.
        const auto port = static_cast<std::uint16_t>(config_.nevaServicePort & 0xFFFF);
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0) throw std::runtime_error("InitNEVAConnection: create socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("InitNEVAConnection: connect failed");
        // Sends are bounded as receives are: a service that stops reading cannot hold the client.
        const auto timeout = options_.receiveTimeout.count();
        // The milliseconds are split into seconds and microseconds: 1500 ms gives 1 s and 500000
        // us.
        const timeval sendTimeout{static_cast<time_t>(timeout / 1000),
                                  static_cast<suseconds_t>(timeout % 1000 * 1000)};
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        // Stored before the upgrade because sendAll and receiveSome take the socket from the
        // member, and the destructor needs it there to interrupt them. The local copy stays for
        // the clean-up in the handler.
        serviceSocket_ = socket;

        const std::string nonce = neva::randomNonce();
        const std::string request = neva::upgradeRequest(port, nonce);
        if (!sendAll(request.data(), request.size()))
            throw std::runtime_error("InitNEVAConnection: send failed");

        // One deadline covers the whole answer, so a service that sends it byte by byte cannot
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + options_.receiveTimeout;
        std::string answer;
        char chunk[512];
        auto verdict = neva::UpgradeAnswer::Incomplete;
        while (verdict == neva::UpgradeAnswer::Incomplete) {
            const long received = receiveSome(chunk, sizeof chunk, deadline);
            if (received <= 0) throw std::runtime_error("InitNEVAConnection: recv failed");
            answer.append(chunk, static_cast<std::size_t>(received));
            // The answer may arrive in pieces, so the text collected so far is judged again from
            // its start after each one.
            verdict = neva::checkUpgradeAnswer(answer, nonce);
            // The limit is tested after the verdict and a chunk adds at most 512 bytes, so the
            // text does not grow beyond 4096 + 512 = 4608 bytes.
            if (verdict == neva::UpgradeAnswer::Incomplete && answer.size() > kMaxUpgradeAnswer)
                verdict = neva::UpgradeAnswer::Refused;
        }
        if (verdict != neva::UpgradeAnswer::Accepted)
            throw std::runtime_error("InitNEVAConnection: upgrade refused");
        return 0;
    } catch (const std::exception&) {
        // The member is reset before the descriptor is closed, so that no other thread picks up a
        // number that is already closed.
        serviceSocket_ = -1;
        if (socket >= 0) ::close(socket);
        return 1;
    }
}

// Repeats until the count is used up, since a send may take only part of the bytes. False also
// when the send time-out expires; part of the data may have gone out by then.
bool NEVAReader::sendAll(const void* bytes, std::size_t count) {
    const auto* next = static_cast<const char*>(bytes);
    while (count > 0) {
        // No SIGPIPE from a service that went away: the send fails instead.
        const ssize_t sent = ::send(serviceSocket_.load(), next, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        next += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The deadline is absolute and the remaining time is worked out anew on each round, so
// interruptions do not lengthen the wait. Callers take 0 and -1 alike as failure.
long NEVAReader::receiveSome(void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const int socket = serviceSocket_.load();
    for (;;) {
        const auto left = remainingUntil(deadline);
        if (left.count() <= 0) return 0;
        pollfd ready{socket, POLLIN, 0};
        // The cap keeps the count within poll's int. A longer wait just takes several rounds.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (polled < 0 && errno != EINTR) return -1;
        // Nothing is ready yet, or a signal came in; the next round checks the deadline.
        if (polled <= 0) continue;
        const ssize_t received = ::recv(socket, buffer, size, 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return received;
    }
}

// MSG_DONTWAIT makes the receive fail once nothing is waiting, which ends the loop. The buffer
// must not be empty, or the receive would return 0 with bytes still queued.
void NEVAReader::discardWaiting() {
    for (;;) {
        const ssize_t dropped =
            ::recv(serviceSocket_.load(), receiveBuffer_.data(), receiveBuffer_.size(), MSG_DONTWAIT);
        if (dropped <= 0) return;
    }
}

// ---- Commands ----

std::int32_t NEVAReader::ExecuteNEVACommand(std::int32_t sequence, const std::string& command,
                                            std::size_t bufferSize, std::string& reply) {
    // Stays 1 unless a complete reply with the right number, or a reply file, was read.
    std::int32_t result = 1;
    if (config_.offline()) {
        if (readOffline(command, reply)) result = 0;
    } else {
        std::lock_guard lock(connectionMutex_);
        // There is no reconnecting here: without a socket the command fails at once, and so does
        // each later one until InitNEVAConnection succeeds.
        if (serviceSocket_.load() >= 0) {
            // At least one byte, even for a bufferSize of 0: a receive into an empty buffer
            // returns 0, which would look like the end of the stream.
            receiveBuffer_.resize(std::max<std::size_t>(bufferSize, 1));
            // Must come before the send, or the reply to this command could be dropped as well.
            discardWaiting();
            const auto frame = neva::commandFrame(sequence, command, neva::randomMaskKey());
            if (!frame.empty() && sendAll(frame.data(), frame.size())) {
                assembler_.reset(bufferSize);
                const auto deadline = std::chrono::steady_clock::now() + options_.receiveTimeout;
                // A reply may span several receives; the assembler keeps its state between them,
                // and they share one deadline.
                while (assembler_.status() == neva::ReplyAssembler::Status::NeedMore) {
                    const long received = receiveSome(receiveBuffer_.data(), receiveBuffer_.size(), deadline);
                    if (received <= 0) {
                        break;
                    }
                    std::size_t consumed = 0;
                    assembler_.feed({receiveBuffer_.data(), static_cast<std::size_t>(received)}, consumed);
                }
                if (assembler_.status() == neva::ReplyAssembler::Status::Complete) {
                    const auto text = neva::splitReply(assembler_.payload(), sequence);
                    if (text.valid) {
                        // The text is appended even when its number is wrong, so a dump shows it.
                        // For sequence 4444, a reply numbered 4443 still ends in result 1.
                        reply.append(text.xml);
                        result = text.sequenceMatches ? 0 : 1;
                    }
                }
            }
        }
    }
    // Runs after the connection lock is released and for failed commands too, where the dump holds
    // whatever text there is, possibly none.
    if (config_.dumpNEVAXml != 0) dumpReply(command, reply);
    return result;
}

// The command names the file: "status" is read from NEVAXML/status.xml. On success the content
// replaces the reply, unlike the online path, which appends; on failure the reply is left as it
// was.
bool NEVAReader::readOffline(const std::string& command, std::string& reply) const {
    const fs::path folder =
        options_.executableFolder.empty() ? fs::path(getExecutablePath()) : options_.executableFolder;
    const fs::path file = folder / kOfflineFolder / (command + ".xml");
    // O_NOFOLLOW: a symbolic link in place of the reply file is refused, not read through.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat info {};
    // Checked on the open descriptor, so the answer concerns the very file that is read below.
    bool ok = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_size) <= neva::kMaxReplyText;
    std::string content;
    while (ok) {
        char chunk[16384];
        const ssize_t n = ::read(descriptor, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested again while reading, because the file may have grown since fstat.
        // Only a clean end of file, n == 0, counts as success.
        if (n <= 0 || content.size() + static_cast<std::size_t>(n) > neva::kMaxReplyText) {
            ok = n == 0;
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(descriptor);
    if (ok) reply = std::move(content);
    return ok;
}

std::string NEVAReader::dumpFileName(const std::string& command, std::chrono::system_clock::time_point when) {
    return command + formatTimeWithMilliseconds(kDumpTimeFormat, when);
}

void NEVAReader::dumpReply(const std::string& command, const std::string& reply) const {
    const fs::path folder = options_.workingFolder / kDumpFolder;
    fs::create_directory(folder);  // throws when it cannot be made, which fails the command
    const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
    const fs::path file = folder / dumpFileName(command, now);
    // O_EXCL: whatever already has the name (a file, a folder, a symbolic link) stays as it is.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A dump that cannot be created is skipped without changing the command's result.
    if (descriptor < 0) return;
    std::size_t written = 0;
    // A write may store only part of the text, so the loop goes on behind the bytes already
    // written. After an error the file stays shortened.
    while (written < reply.size()) {
        const ssize_t n = ::write(descriptor, reply.data() + written, reply.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(descriptor);
}

// ---- Value tree ----

const std::string& NEVAReader::GetUnitForName(std::string_view name) const {
    // Static, because the method returns a reference that must stay valid for names without a
    // unit.
    static const std::string none;
    const auto unit = units_.find(name);
    return unit != units_.end() ? *unit->second : none;
}

// The value must not be null. Runs with treeMutex_ held.
void NEVAReader::setValue(nlohmann::json& group, const std::string& participant, const std::string& key,
                          const std::string& unit, const char* value) {
    // Creates a null entry for a new key, which then falls through to the full build below.
    nlohmann::json& entry = group[key];
    // Other shapes are rebuilt below, for instance the object with nothing but a null "value" that
    // GetValue leaves behind for an unknown name.
    if (entry.is_object() && entry.size() == 4) {
        // A refresh rewrites the same keys: only the texts change, in the memory they had. The
        // members are in key order: group, name, unit, value.
        auto& members = entry.get_ref<nlohmann::json::object_t&>();
        // The object is a sorted map, so "value" is last and "unit" second to last; four members
        // guarantee that both positions exist. A member added to the entries would break this
        // shortcut.
        auto& [valueKey, text] = *std::prev(members.end());
        auto& [unitKey, unitText] = *std::prev(members.end(), 2);
        if (valueKey == "value" && unitKey == "unit" && text.is_string() && unitText.is_string()) {
            text.get_ref<std::string&>() = value;
            if (unitText.get_ref<const std::string&>() != unit) unitText = unit;
            return;
        }
    }
    entry = nlohmann::json::object();
    entry["group"] = participant;
    entry["name"] = key;
    entry["unit"] = unit;
    entry["value"] = value;
}

// A column without child elements gives one value, a column with them one per child. With prefix
// "A-", column "temp" becomes "A-temp" in Degree C, while column "x" with child "power" becomes
// "A-x-power" in mW. The unit depends on the innermost name alone. Rows that repeat a key
// overwrite each other, so the last one stays.
void NEVAReader::addTableRowValues(Node row, nlohmann::json& group, const std::string& participant,
                                   const std::string& prefix) {
    for (xmlNodePtr column = GetFirstElementChild(row); column != nullptr;
         column = GetNextElementSibling(column)) {
        const char* columnName = nameOf(column);
        xmlNodePtr sub = GetFirstElementChild(column);
        if (sub == nullptr) {
            const NodeText content(column);
            if (columnName != nullptr && content) {
                // keyText_ is shared scratch memory, which is why the caller must hold
                // routineMutex_.
                keyText_.assign(prefix).append(columnName);
                setValue(group, participant, keyText_, GetUnitForName(columnName), content.get());
            }
            continue;
        }
        for (; sub != nullptr; sub = GetNextElementSibling(sub)) {
            const char* subName = nameOf(sub);
            const NodeText content(sub);
            if (subName != nullptr && content && columnName != nullptr) {
                keyText_.assign(prefix).append(columnName).append("-").append(subName);
                setValue(group, participant, keyText_, GetUnitForName(subName), content.get());
            }
        }
    }
}

// Stores the first three named elements under the root that have a text; skipped ones do not count
// towards the three.
std::int32_t NEVAReader::GetCommonData() {
    std::lock_guard routine(routineMutex_);
    try {
        std::string& reply = replyText_;
        reply.clear();
        if (ExecuteNEVACommand(config_.startSequence, "about", neva::kReplyBufferSize, reply) != 0)
            throw std::runtime_error("ExecuteNEVACommand failed in GetCommonData function.");
        const XmlDocument document(reply);
        if (!document) throw std::runtime_error("Failed to parse the XML buffer in GetCommonData function.");
        // Taken only after the reply has been received and parsed, so GetValue is not held up by
        // the exchange.
        std::lock_guard lock(treeMutex_);
        int entries = 0;
        for (xmlNodePtr node = GetFirstElementChild(document.root()); node != nullptr && entries < 3;
             node = GetNextElementSibling(node)) {
            const char* name = nameOf(node);
            const NodeText content(node);
            if (name == nullptr || !content) continue;
            // These entries have no "group" member, unlike those that setValue writes.
            valueTree_["Information"][name] = {{"name", name}, {"unit", ""}, {"value", content.get()}};
            ++entries;
        }
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// Entries are added or overwritten but not removed, so a value absent from a later reply keeps its
// last text. A failure in the "participants" part returns 1 but leaves the values from "status" in
// the tree.
std::int32_t NEVAReader::GetNEVATreeViewData(bool withParticipants) {
    std::lock_guard routine(routineMutex_);
    try {
        std::string& reply = replyText_;
        reply.clear();
        if (ExecuteNEVACommand(config_.startSequence, "status", neva::kReplyBufferSize, reply) != 0)
            throw std::runtime_error(
                "ExecuteNEVACommand failed in GetNEVATreeViewData function for STRING_CMD_STATUS.");
        {
            // The inner block frees the document and releases treeMutex_ before the second command
            // reuses the reply text and waits for the service.
            const XmlDocument document(reply);
            if (!document)
                throw std::runtime_error(
                    "Failed to parse the XML buffer in GetNEVATreeViewData function. Line 516.");
            xmlNodePtr stat = GetChildNodeWithGivenName(document.root(), "stat");
            if (stat == nullptr)
                throw std::runtime_error("GetChildNodeWithGivenName failed in GetNEVATreeViewData function.");
            std::lock_guard lock(treeMutex_);
            for (; stat != nullptr; stat = GetNextNodeWithGivenName(stat, "stat")) {
                const xmlNodePtr nameNode = GetChildNodeWithGivenName(stat, "name");
                const NodeText participantText(nameNode);
                if (!participantText) continue;
                const std::string participant = participantText.get();
                nlohmann::json& group = valueTree_[participant];
                // A domain without a name keeps the prefix of the domain before it, within its
                // participant.
                std::string prefix;
                // Domains are looked for behind the name node, so the name has to come before them
                // within its "stat".
                for (xmlNodePtr domain = GetNextNodeWithGivenName(nameNode, "domain"); domain != nullptr;
                     domain = GetNextNodeWithGivenName(domain, "domain")) {
                    const xmlNodePtr domainName = GetChildNodeWithGivenName(domain, "name");
                    if (domainName != nullptr) {
                        prefix.clear();
                        const NodeText text(domainName);
                        // A domain named "DFL" adds no prefix: its "temp" is stored as "temp",
                        // that of a domain "D1" as "D1-temp".
                        if (text && std::strcmp(text.get(), "DFL") != 0)
                            prefix = std::string(text.get()) + "-";
                        // Takes the plain values between the name and the first "result"; the
                        // table rows inside the results follow below.
                        for (xmlNodePtr value = GetNextElementSibling(domainName);
                             value != nullptr && !named(value, "result");
                             value = GetNextElementSibling(value)) {
                            const NodeText content(value);
                            const char* name = nameOf(value);
                            if (content && name != nullptr) {
                                keyText_.assign(prefix).append(name);
                                setValue(group, participant, keyText_, GetUnitForName(name), content.get());
                            }
                        }
                    }
                    // Runs for a domain without a name as well, with the prefix left from the one
                    // before.
                    for (xmlNodePtr result = GetChildNodeWithGivenName(domain, "result"); result != nullptr;
                         result = GetNextNodeWithGivenName(result, "result")) {
                        for (xmlNodePtr row = GetChildNodeWithGivenName(result, "tableRow"); row != nullptr;
                             row = GetNextNodeWithGivenName(row, "tableRow"))
                            addTableRowValues(row, group, participant, prefix);
                    }
                }
            }
        }
        if (withParticipants) {
            reply.clear();
            // Added as unsigned because the start number is configurable: 4444 gives 4445, and
            // 2147483647 wraps to -2147483648 without signed overflow.
            const auto next =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(config_.startSequence) + 1U);
            if (ExecuteNEVACommand(next, "participants", neva::kReplyBufferSize, reply) != 0)
                throw std::runtime_error(
                    "ExecuteNEVACommand failed in GetNEVATreeViewData function for CMD_PARTICIPANTS.");
            const XmlDocument document(reply);
            if (!document)
                throw std::runtime_error("HaldenXmlParseXMLBuffer failed in GetNEVATreeViewData. Line 660.");
            std::lock_guard lock(treeMutex_);
            for (xmlNodePtr p = GetChildNodeWithGivenName(document.root(), "participant"); p != nullptr;
                 p = GetNextNodeWithGivenName(p, "participant")) {
                const xmlNodePtr nameNode = GetChildNodeWithGivenName(p, "name");
                const XmlText name(HaldenXmlGetNodeContent(nameNode));
                if (!name) continue;
                // The description is taken only from behind the name; without one the participant
                // is stored with an empty text.
                const XmlText description(HaldenXmlGetNodeContent(
                    nameNode != nullptr ? GetNextNodeWithGivenName(nameNode, "shortDesc") : nullptr));
                participantDescriptions_[name.get()] = description ? description.get() : "";
            }
        }
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

// ---- Reader slots ----

std::int32_t NEVAReader::GetValue(nlohmann::json request, std::string& output) {
    {
        std::lock_guard lock(pollMutex_);
        // runFlag_ is cleared only in the destructor, so concurrent first calls start one thread.
        // The answer below does not wait for its first refresh and comes from the tree as it
        // stands.
        if (!runFlag_ && !stopping_) {
            runFlag_ = true;
            pollingThread_ = std::thread(&NEVAReader::pollingLoop, this);
        }
    }
    try {
        std::lock_guard lock(treeMutex_);
        // Unknown names leave entries with a null "value", whose type error is the answer.
        const auto group = request["groupName"].get<std::string>();
        const auto feature = request["feature"].get<std::string>();
        // The look-up by [] inserts missing names, so it needs the lock for writing, and a request
        // for an unknown name shows up in GetSupportedFeatures afterwards.
        output = valueTree_[group][feature]["value"].get<std::string>();
    } catch (const std::exception& e) {
        output = e.what();
    }
    return 1;
}

void NEVAReader::GetSupportedFeatures(std::string& output) {
    std::lock_guard lock(treeMutex_);
    output = valueTree_.dump();
}

// Refreshes first and waits afterwards, so the first refresh starts at once. The mutex is released
// during the exchange, or GetValue and the destructor would block on it.
void NEVAReader::pollingLoop() {
    std::unique_lock lock(pollMutex_);
    while (!stopping_) {
        lock.unlock();
        // The result is ignored: after a failed refresh the old values stay and the next period
        // tries again.
        GetNEVATreeViewData(false);
        lock.lock();
        // A negative period counts as 0, which refreshes without a pause. The predicate catches a
        // stop set during the refresh, as well as spurious wake-ups.
        wake_.wait_for(lock, std::chrono::milliseconds(std::max(config_.pollingPeriod, 0)),
                       [this] { return stopping_; });
    }
}

// Returns a copy, so the caller can read it without the lock while polling goes on.
nlohmann::json NEVAReader::valueTreeCopy() const {
    std::lock_guard lock(treeMutex_);
    return valueTree_;
}

std::map<std::string, std::string> NEVAReader::participantDescriptions() const {
    std::lock_guard lock(treeMutex_);
    return participantDescriptions_;
}

// True from the first GetValue on, since the thread is joined only in the destructor.
bool NEVAReader::pollingStarted() const {
    std::lock_guard lock(pollMutex_);
    return pollingThread_.joinable();
}

}  // namespace vorn::api
