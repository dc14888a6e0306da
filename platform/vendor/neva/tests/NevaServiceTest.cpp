/*
 * Checks NevaService over real loopback connections: the upgrade, the XML documents it answers
 * with, and the faults its options make it commit on purpose. A test starts the service on fixed
 * sample values, connects a RawClient past the upgrade, sends requests made of a sequence number,
 * a colon and a command, and reads the replies whole or frame by frame. Xml then asks the reply's
 * document with XPath. Options and values can be changed while a client is connected, and several
 * tests rely on the next reply following them. The rest cover misbehaving clients, closing,
 * hanging and running out of descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "comm/WebSocketCodec.h"
#include "platform/vendor/neva/NevaService.h"
#include "platform/vendor/neva/tests/RawClient.h"

namespace vorn::neva {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::RawFrame;

// A reply's XML, asked with XPath.
class Xml {
  public:
    // Text that is not well formed leaves a null document, which parsed() reports. The options
    // keep the parser off the network and stop it from printing errors, since a failed parse is
    // for the test to judge.
    explicit Xml(std::string_view text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "reply.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    // xmlFreeDoc accepts null, so a failed parse needs no special case.
    ~Xml() { xmlFreeDoc(doc_); }
    // A copy would free the same document twice.
    Xml(const Xml&) = delete;
    Xml& operator=(const Xml&) = delete;

    bool parsed() const { return doc_ != nullptr; }
    // XPath's string() takes the first matching node and gives an empty string when there is none,
    // so a missing element reads the same as an empty one. Use count() to tell them apart.
    std::string text(const std::string& path) const { return evaluate("string(" + path + ")"); }
    // The number comes back as text, such as "3", so tests compare it with a string or convert it.
    std::string count(const std::string& path) const { return evaluate("count(" + path + ")"); }

  private:
    // Casts the result of an expression to text. An unparsed document gives a marker that matches
    // no expected value and shows up in the failure message, and an expression that cannot be
    // evaluated gives an empty string.
    std::string evaluate(const std::string& expression) const {
        if (doc_ == nullptr) {
            return "<not parsed>";
        }
        xmlXPathContextPtr context = xmlXPathNewContext(doc_);
        xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
        std::string out;
        if (result != nullptr) {
            // The string is allocated by libxml, so it is copied and then released with xmlFree.
            xmlChar* s = xmlXPathCastToString(result);
            out = reinterpret_cast<const char*>(s);
            xmlFree(s);
        }
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(context);
        return out;
    }
    xmlDocPtr doc_;
};

// The payload after "<seq>:".
std::string_view documentOf(std::string_view payload) {
    // Cuts at the first colon only, so colons inside the XML stay. Without a colon, npos + 1 wraps
    // to 0 and the whole payload is returned. The result points into the payload, which must still
    // exist when it is read; passing a temporary reply straight to Xml is fine, as it is parsed
    // within the same expression.
    return payload.substr(payload.find(':') + 1);
}

// The fractions are chosen to show the conversions: 2.25 W must become 2250 and 87.4 percent must
// become 87.
NevaValues sampleValues() {
    NevaValues v;
    v.platformName = "pellor-s";
    v.packageTemperatureC = 45;
    v.packagePowerW = 3.5;
    v.coresPowerW = 2.25;
    v.graphicsPowerW = 0.5;
    v.tjMaxC = 100;
    v.powerLimit1W = 65;
    v.powerLimit2W = 81.25;
    v.chipsetTemperatureC = 41;
    v.batteryChargePercent = {87.4};
    return v;
}

class NevaServiceTest : public ::testing::Test {
  protected:
    // On a repeated call the new service is built while the old one still stands, and the old one
    // is destroyed by the assignment. Tests that loop over cases therefore get fresh counters each
    // time.
    void start(NevaServiceOptions options = {}) { service = std::make_unique<NevaService>(options, values); }
    // A connected client past the upgrade.
    std::unique_ptr<RawClient> connect() {
        auto client = std::make_unique<RawClient>(service->port());
        const std::string head = client->upgrade();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        return client;
    }
    // Returns the current options with one change and does not apply them; the caller passes the
    // result to setOptions. Starting from the current options keeps earlier changes in force. The
    // parameter is a plain function pointer, so a lambda given here cannot capture.
    NevaServiceOptions with(void (*change)(NevaServiceOptions&)) {
        NevaServiceOptions o = service->options();
        change(o);
        return o;
    }

    // Shared with the running service, so a set() here shows in its next status reply. It is
    // declared before the service and so is destroyed after it.
    std::shared_ptr<FixedNevaValues> values = std::make_shared<FixedNevaValues>(sampleValues());
    std::unique_ptr<NevaService> service;
};

TEST(WebSocketAcceptTest, TheSampleNonceGivesItsKnownAccept) {
    EXPECT_EQ(webSocketAccept(test::kSampleKey), test::kSampleAccept);
}

TEST_F(NevaServiceTest, TheUpgradeAnswerCarriesTheAcceptOfTheClientsKey) {
    start();
    RawClient client(service->port());
    const std::string head = client.upgrade();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    // The line breaks on both sides make this match a whole header line, not part of a longer
    // value.
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: " + std::string(test::kSampleAccept) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
}

TEST_F(NevaServiceTest, EachCommandIsAnsweredWithItsSequenceAndItsDocument) {
    start();
    auto client = connect();
    struct Case {
        std::string request, prefix, root;
    };
    // The sequence is returned as it was sent, even a negative one. "fan" is no known command and
    // is answered with an error document, not with a close, which is why it counts among the five
    // served below.
    for (const Case& c : {Case{"4444:about", "4444:", "about"}, Case{"4444:status", "4444:", "status"},
                          Case{"4445:participants", "4445:", "participants"},
                          Case{"-7:status", "-7:", "status"}, Case{"12:fan", "12:", "error"}}) {
        const auto reply = client->exchange(c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_TRUE(reply->starts_with(c.prefix + "<?xml")) << *reply;
        Xml xml(documentOf(*reply));
        ASSERT_TRUE(xml.parsed()) << *reply;
        EXPECT_EQ(xml.count("/" + c.root), "1") << *reply;
    }
    EXPECT_EQ(service->requestsServed(), 5u);
    EXPECT_EQ(service->requestsReceived(), 5u);
}

TEST_F(NevaServiceTest, AboutHasAtLeastFiveElements) {
    start();
    auto client = connect();
    Xml about(documentOf(*client->exchange("1:about")));
    EXPECT_GE(std::stoi(about.count("/about/*")), 5);
    EXPECT_EQ(about.text("/about/platform"), "pellor-s");
    // The three are CPU0, PCH0 and BAT0, one for each kind of value the sample holds.
    EXPECT_EQ(about.text("/about/participantCount"), "3");
}

TEST_F(NevaServiceTest, StatusCarriesTheValuesAndFollowsThem) {
    start();
    auto client = connect();
    {
        Xml status(documentOf(*client->exchange("4444:status")));
        const std::string cpu = "/status/stat[name='CPU0']";
        // The package's domain must come first, not merely be present.
        EXPECT_EQ(status.text(cpu + "/domain[1]/name"), "DFL");
        EXPECT_EQ(status.text(cpu + "/domain[name='DFL']/temp"), "45");
        // Power is sent in milliwatts, so 3.5 W reads 3500 and the 81.25 W limit below reads
        // 81250.
        EXPECT_EQ(status.text(cpu + "/domain[name='DFL']/power"), "3500");
        EXPECT_EQ(status.text(cpu + "/domain[name='DFL']/crt"), "100");
        EXPECT_EQ(status.text(cpu + "/domain[name='DFL']/result/tableRow/limits/powerLimit1"), "65000");
        EXPECT_EQ(status.text(cpu + "/domain[name='DFL']/result/tableRow/limits/powerLimit2"), "81250");
        EXPECT_EQ(status.text(cpu + "/domain[name='CORE']/power"), "2250");
        EXPECT_EQ(status.text(cpu + "/domain[name='GFX']/power"), "500");
        EXPECT_EQ(status.text("/status/stat[name='PCH0']/domain[name='DFL']/temp"), "41");
        EXPECT_EQ(status.text("/status/stat[name='BAT0']/domain[name='DFL']/battery"), "87");
        // The value elements come before the table.
        EXPECT_EQ(status.count(cpu + "/domain[name='DFL']/result/following-sibling::*"), "0");
    }
    NevaValues changed = sampleValues();
    // 52.6 has to read 53, which tells rounding from cutting off.
    changed.packageTemperatureC = 52.6;
    // Without a chipset temperature the whole PCH0 entry must go, not stay with an empty element.
    changed.chipsetTemperatureC.reset();
    values->set(changed);
    Xml status(documentOf(*client->exchange("4444:status")));
    EXPECT_EQ(status.text("/status/stat[name='CPU0']/domain[name='DFL']/temp"), "53");
    EXPECT_EQ(status.count("/status/stat[name='PCH0']"), "0");
}

TEST_F(NevaServiceTest, ParticipantsNameEveryParticipantOfStatus) {
    start();
    auto client = connect();
    Xml participants(documentOf(*client->exchange("4445:participants")));
    EXPECT_EQ(participants.count("/participants/participant"), "3");
    for (const char* name : {"CPU0", "PCH0", "BAT0"}) {
        const std::string p = std::string("/participants/participant[name='") + name + "']";
        EXPECT_EQ(participants.count(p), "1") << name;
        // This checks order and presence together: a description that is missing, or that stands
        // before the name, gives an empty string.
        EXPECT_FALSE(participants.text(p + "/name/following-sibling::shortDesc").empty()) << name;
    }
}

TEST_F(NevaServiceTest, ASetDocumentReplacesTheBuiltOne) {
    start();
    auto client = connect();
    // The document is sent exactly as given, without an XML declaration, and only the sequence is
    // put in front. Setting nullopt below brings the built document back.
    service->setReplyXml("status", "<status><stat><name>X</name></stat></status>");
    EXPECT_EQ(client->exchange("9:status"), "9:<status><stat><name>X</name></stat></status>");
    service->setReplyXml("status", std::nullopt);
    EXPECT_NE(client->exchange("9:status")->find("CPU0"), std::string::npos);
}

// An exception thrown by the source must not end the connection: its text reaches the client
// inside an ordinary reply. The service is made by hand because start() would give it the fixed
// values.
TEST_F(NevaServiceTest, AFailingSourceAnswersAnErrorDocument) {
    struct Failing : NevaValueSource {
        NevaValues values() override { throw std::runtime_error("no machine"); }
    };
    service = std::make_unique<NevaService>(NevaServiceOptions{}, std::make_shared<Failing>());
    auto client = connect();
    Xml error(documentOf(*client->exchange("1:status")));
    EXPECT_NE(error.text("/error/message").find("no machine"), std::string::npos);
}

TEST_F(NevaServiceTest, TheReplyPrefixFollowsTheSwitchesBetweenRequests) {
    // With this switch the sequence is one too high, so 4444 is answered as 4445.
    start({.wrongSequence = true});
    auto client = connect();
    EXPECT_TRUE(client->exchange("4444:status")->starts_with("4445:<"));
    service->setOptions(with([](NevaServiceOptions& o) { o.wrongSequence = false; }));
    EXPECT_TRUE(client->exchange("4444:status")->starts_with("4444:<"));
    // The set prefix replaces the number and the colon together, which is why it carries its own
    // colon.
    service->setOptions(with([](NevaServiceOptions& o) { o.replyPrefix = "seq:"; }));
    EXPECT_TRUE(client->exchange("4444:status")->starts_with("seq:<?xml"));
}

TEST_F(NevaServiceTest, FragmentedRepliesAreATextFrameAndContinuationsEndedByFin) {
    start();
    auto client = connect();
    // Taken before fragmenting is switched on. The sample values do not change, so the joined
    // fragments must equal it byte for byte.
    const std::string whole = *client->exchange("4444:status");
    service->setOptions(with([](NevaServiceOptions& o) { o.fragmentReplies = true; }));
    client->sendFrame("4444:status");
    std::vector<RawFrame> frames;
    while (frames.empty() || !frames.back().fin) {
        auto frame = client->readFrame();
        ASSERT_TRUE(frame);
        frames.push_back(*frame);
    }
    ASSERT_GE(frames.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Only the first frame names the type, 0x1 for text; the ones after it are continuations,
        // 0x0.
        EXPECT_EQ(frames[i].opcode, i == 0 ? 0x1 : 0x0) << i;
        EXPECT_EQ(frames[i].fin, i + 1 == frames.size()) << i;
        joined += frames[i].payload;
    }
    EXPECT_EQ(joined, whole);
}

TEST_F(NevaServiceTest, LongStatusRepliesUseASixteenBitLength) {
    start({.longReplies = true});
    auto client = connect();
    client->sendFrame("4444:status");
    const auto frame = client->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->fin);
    // 126 in the 7-bit length field means that a 16-bit length follows, and 127, as in the next
    // test, means a 64-bit one.
    EXPECT_EQ(frame->length7, 126);
    EXPECT_EQ(frame->declaredLength, kLongReplyPayload);
    ASSERT_EQ(frame->payload.size(), kLongReplyPayload);
    Xml status(documentOf(frame->payload));
    ASSERT_TRUE(status.parsed());
    EXPECT_EQ(status.text("/status/stat[name='CPU0']/domain[name='DFL']/temp"), "45");
    // The length is made up with extra SEN entries, so the document stays well formed and the real
    // values can still be found in it.
    EXPECT_GT(std::stoi(status.count("/status/stat[starts-with(name,'SEN')]")), 100);
    // Only "status" is long.
    EXPECT_LT(client->exchange("4444:about")->size(), 1000u);
}

TEST_F(NevaServiceTest, OversizeRepliesDeclareMoreThanAClientBuffer) {
    start({.oversizeReplies = true});
    auto client = connect();
    client->sendFrame("4444:about");
    const auto frame = client->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->length7, 127);
    EXPECT_EQ(frame->declaredLength, kOversizeReplyPayload);
    EXPECT_GT(frame->declaredLength, 65536u);
    // Even at this size the reply is a complete document, so a client that fails on it fails on
    // the length alone.
    EXPECT_TRUE(Xml(documentOf(frame->payload)).parsed());
}

TEST_F(NevaServiceTest, MaskedRepliesUnmaskToTheSameReply) {
    start();
    auto client = connect();
    const std::string plain = *client->exchange("4444:participants");
    service->setOptions(with([](NevaServiceOptions& o) { o.maskReplies = true; }));
    client->sendFrame("4444:participants");
    const auto frame = client->readFrame();
    ASSERT_TRUE(frame);
    // Servers normally send unmasked frames. The client undoes the mask while reading, so the
    // payload below can be compared with the plain reply.
    EXPECT_TRUE(frame->masked);
    EXPECT_EQ(frame->payload, plain);
}

TEST_F(NevaServiceTest, SplitFramesArriveWhole) {
    // Three switches at once: a long reply, cut into fragments, whose frames are themselves sent
    // in pieces. The client has to put both levels back together.
    start({.fragmentReplies = true, .longReplies = true, .splitFrames = true});
    auto client = connect();
    const auto reply = client->exchange("4444:status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), kLongReplyPayload);
    EXPECT_TRUE(Xml(documentOf(*reply)).parsed());
}

TEST_F(NevaServiceTest, AConnectionClosesAfterTheSetNumberOfReplies) {
    // With 0 the upgrade still succeeds and the connection closes before any request is answered.
    for (int replies : {0, 1, 3}) {
        start({.closeAfterReplies = replies});
        auto client = connect();
        for (int i = 0; i < replies; ++i) {
            EXPECT_TRUE(client->exchange("4444:status")) << replies << " " << i;
        }
        EXPECT_TRUE(client->closedByPeer()) << replies;
    }
}

TEST_F(NevaServiceTest, CloseSetBetweenPollsClosesInsteadOfTheNextReply) {
    start();
    auto client = connect();
    for (const char* request : {"4444:about", "4444:status", "4445:participants"}) {
        ASSERT_TRUE(client->exchange(request));
    }
    // The three replies already sent count towards the limit although it was not set at the time,
    // so the next request finds it reached.
    service->setOptions(with([](NevaServiceOptions& o) { o.closeAfterReplies = 3; }));
    client->sendFrame("4444:status");
    // Neither a reply nor a close frame comes, only the end of the connection.
    EXPECT_FALSE(client->readFrame());
    EXPECT_TRUE(client->closedByPeer());
    // A new connection counts its own replies.
    auto second = connect();
    EXPECT_TRUE(second->exchange("4444:status"));
}

TEST_F(NevaServiceTest, AHangingServiceReadsButNeverAnswersAndIsDestroyedPromptly) {
    start({.hangAfterReplies = 1});
    auto client = connect();
    ASSERT_TRUE(client->exchange("4444:about"));
    client->sendFrame("4444:status");
    // Without this wait the silence below could just mean that the request had not arrived yet.
    ASSERT_TRUE(service->waitForRequestsReceived(2, 3s));
    EXPECT_TRUE(client->silentFor(50ms));
    EXPECT_EQ(service->requestsServed(), 1u);
    const auto before = std::chrono::steady_clock::now();
    // The connection is still open and a request unanswered, and neither may hold the destructor
    // up.
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(client->closedByPeer());
}

// A peer that comes while every descriptor of the process is taken is closed (through the
// descriptor the service keeps in reserve), the service does not spin on its listener meanwhile,
// and it serves the next client once descriptors are free.
TEST_F(NevaServiceTest, APeerComingWhenNoDescriptorIsLeftIsClosedWithoutSpinning) {
#if defined(VORN_ADDRESS_SANITIZER)
    // The sanitizers' runtime checks memory through descriptors of its own (a pipe), which a process
    // with none left cannot give it: it then reports objects as broken that are not.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    start();
    // Client and service share one process and one descriptor limit, so the client's socket has to
    // exist before the rest are used up.
    const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(early, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A lower soft limit keeps the filling loop short, and a limit already below 256 is kept. The
    // hard limit is untouched, so the saved value can be set again later.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // EMFILE shows that the loop stopped at the process's own limit and not for some other reason.
    ASSERT_EQ(errno, EMFILE);
    // This succeeds although the service has no free descriptor, because the kernel completes the
    // connection in the listener's queue before it is accepted.
    ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // If the service never closes the peer, recv fails with -1 after ten seconds and the test does
    // not hang.
    timeval bound{10, 0};
    ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte = 0;
    EXPECT_EQ(::recv(early, &byte, 1, 0), 0) << "the peer was closed";
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    ::getrusage(RUSAGE_SELF, &after);
    // User and system time are added, since a loop around a failing accept would spend much of its
    // time in the kernel.
    const auto micros = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    // 75000 of 300000 microseconds is a quarter of one core; a spinning thread would use close to
    // the whole 300000.
    EXPECT_LT(micros(after) - micros(before), 75000L) << "CPU spent in 300 ms of waiting";
    // The descriptors and the limit are given back before connect(), which needs a new socket. The
    // limit belongs to the whole process, so later tests depend on it too.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ::close(early);
    auto client = connect();
    EXPECT_TRUE(client->exchange("4444:about"));
}

TEST_F(NevaServiceTest, BadUpgradeAnswers) {
    start({.badUpgrade = true});
    {
        RawClient client(service->port());
        const std::string head = client.upgrade();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        // The header is there but does not hold the value that belongs to the client's key, so
        // only a client that checks it notices.
        EXPECT_NE(head.find("Sec-WebSocket-Accept: "), std::string::npos) << head;
        EXPECT_EQ(head.find(std::string(test::kSampleAccept)), std::string::npos) << head;
    }
    // The upgrade happens once per connection, so the refusal is tried with a new client on the
    // same running service.
    service->setOptions(with([](NevaServiceOptions& o) {
        o.badUpgrade = false;
        o.refuseUpgrade = true;
    }));
    RawClient client(service->port());
    EXPECT_TRUE(client.upgrade().starts_with("HTTP/1.1 400")) << "refused";
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(NevaServiceTest, AnUpgradeWithoutAKeyIsRefused) {
    start();
    RawClient client(service->port());
    // Written by hand because upgrade() sends a key. The request asks for a websocket but has no
    // Sec-WebSocket-Key to build an accept from.
    client.sendBytes("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_TRUE(client.readHead().starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(client.closedByPeer());
}

// What a client sends wrong ends the connection with the close code RFC 6455 gives it.
TEST_F(NevaServiceTest, ProtocolFaultsOfTheClientCloseWithTheirCode) {
    struct Case {
        const char* name;
        std::string payload;
        bool masked;
        std::uint8_t opcode;
        std::uint16_t code;
    };
    // 1002 is for broken framing, 1003 for a kind of data not taken, and 1007 for text without a
    // usable sequence. The stray continuation is well formed but continues no message.
    for (const Case& c :
         {Case{"unmasked", "4444:status", false, 0x1, 1002}, Case{"binary", "4444:status", true, 0x2, 1003},
          Case{"no sequence", "status", true, 0x1, 1007},
          Case{"text sequence", "abc:status", true, 0x1, 1007},
          Case{"stray continuation", "4444:status", true, 0x0, 1002}}) {
        start();
        auto client = connect();
        client->sendFrame(c.payload, c.masked, c.opcode);
        const auto frame = client->readFrame();
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->opcode, 0x8) << c.name;
        // The close frame holds the code alone, with no reason text after it.
        ASSERT_EQ(frame->payload.size(), 2u) << c.name;
        // The code is sent high byte first: 1002 arrives as 3 and 234, and 3 * 256 + 234 gives it
        // back. The casts matter where char is signed, since 234 would turn negative.
        EXPECT_EQ((static_cast<std::uint8_t>(frame->payload[0]) << 8) |
                      static_cast<std::uint8_t>(frame->payload[1]),
                  c.code)
            << c.name;
        EXPECT_TRUE(client->closedByPeer()) << c.name;
        EXPECT_EQ(service->requestsServed(), 0u) << c.name;
    }
}

TEST_F(NevaServiceTest, ControlFramesAndFragmentedRequestsAreServed) {
    start();
    auto client = connect();
    // A ping, 0x9, has to come back as a pong, 0xA, with the same payload.
    client->sendFrame("hello", true, 0x9);
    const auto pong = client->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "hello");
    // The last argument is the fin bit. The command is split in the middle of a word, so the
    // service has to join "4444:st" and "atus" before it reads the request.
    client->sendFrame("4444:st", true, 0x1, false);
    client->sendFrame("atus", true, 0x0, true);
    EXPECT_TRUE(client->readMessage()->starts_with("4444:<?xml"));
    // A close from the client is answered with a close frame before the connection ends.
    client->sendFrame("", true, 0x8);
    const auto close = client->readFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_TRUE(client->closedByPeer());
}

TEST_F(NevaServiceTest, ServicesOnEphemeralPortsStandSideBySideAndAUsedPortIsRefused) {
    start();
    NevaService second({}, values);
    EXPECT_NE(service->port(), second.port());
    // The port is held by the second service, so the constructor itself throws and no half-working
    // object is left.
    EXPECT_THROW(NevaService({.port = second.port()}, values), std::system_error);
    RawClient client(second.port());
    EXPECT_TRUE(client.upgrade().starts_with("HTTP/1.1 101"));
    // Each service keeps its own count, and this client is the only one to reach the second.
    EXPECT_EQ(second.connectionsAccepted(), 1u);
}

}  // namespace
}  // namespace vorn::neva
