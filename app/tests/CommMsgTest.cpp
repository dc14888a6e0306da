/*
 * Tests how messages are held, queued and turned into the JSON replies of commands. A message
 * carries a client handle with a counted run of bytes, and it falls back to one defined empty
 * state when it is default made, moved from or popped from an empty queue. The queue hands
 * messages between threads with waits that can be interrupted. Replies are built either as a JSON
 * value or directly as text, and the tests hold both forms to the same bytes, because clients see
 * only the text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "app/CommMsg.h"
#include "app/CommMsgQueue.h"
#include "app/CommandResponse.h"

namespace vorn {
namespace {

using nlohmann::json;

// Makes a distinct non-null handle out of a number. The tests only compare such handles; one must
// never be dereferenced, since nothing lives at that address.
CommConnectionHandle handle(std::uintptr_t value) {
    return reinterpret_cast<CommConnectionHandle>(value);
}

// The single empty state: no client, length 0 and no bytes. Code that pops a message relies on it
// to tell that nothing was there.
void expectEmpty(const CommMsg& m) {
    EXPECT_EQ(m.getClient(), nullptr);
    EXPECT_EQ(m.getLength(), 0);
    EXPECT_EQ(m.getData(), "");
    EXPECT_TRUE(m.empty());
}

TEST(CommMsgTest, Construction) {
    const char bytes[] = "abc\0def";
    const CommMsg exact(handle(0x10), 7, bytes);
    EXPECT_EQ(exact.getClient(), handle(0x10));
    EXPECT_EQ(exact.getLength(), 7);
    // The expected string needs its explicit length of 7. Built from the literal alone it would
    // end at the NUL after "abc", and the comparison would miss the bytes behind it.
    EXPECT_EQ(exact.getData(), std::string("abc\0def", 7));

    const CommMsg shorter(handle(0x10), 2, bytes);
    EXPECT_EQ(shorter.getData(), "ab");

    const CommMsg text(std::string("hello"));
    EXPECT_EQ(text.getClient(), nullptr);
    EXPECT_EQ(text.getLength(), 5);

    expectEmpty(CommMsg());
    expectEmpty(CommMsg(nullptr, 0, nullptr));
    // A negative length is refused even with valid bytes, and a positive length is refused without
    // any. Only the pair of null and 0 counts as an empty message.
    EXPECT_THROW(CommMsg(nullptr, -1, bytes), std::invalid_argument);
    EXPECT_THROW(CommMsg(nullptr, 3, nullptr), std::invalid_argument);
}

TEST(CommMsgTest, CopyAndMove) {
    CommMsg original(handle(0x20), 3, "xyz");
    CommMsg copy = original;
    EXPECT_EQ(copy.getClient(), handle(0x20));
    EXPECT_EQ(copy.getData(), "xyz");
    EXPECT_EQ(original.getData(), "xyz");

    CommMsg moved = std::move(original);
    EXPECT_EQ(moved.getClient(), handle(0x20));
    EXPECT_EQ(moved.getLength(), 3);
    expectEmpty(original);  // NOLINT(bugprone-use-after-move): the moved-from state is defined

    CommMsg assigned;
    assigned = std::move(copy);
    EXPECT_EQ(assigned.getData(), "xyz");
    expectEmpty(copy);  // NOLINT(bugprone-use-after-move)
}

TEST(CommMsgTest, SetDataAndStream) {
    CommMsg m(handle(0x30), 1, "a");
    m.setData(std::string("longer text"));
    // Replacing the data recomputes the length, here from 1 to 11, and leaves the client as it
    // was, so a reply can be written into the message that carried the request.
    EXPECT_EQ(m.getLength(), 11);
    EXPECT_EQ(m.getClient(), handle(0x30));

    m.setData(json{{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"t", "Größe"}});
    EXPECT_EQ(m.getData(), R"({"a":{"y":null,"z":true},"b":1,"t":"Größe"})");
    // The length counts bytes, not characters: "Größe" has five letters but takes seven bytes in
    // UTF-8.
    EXPECT_EQ(m.getLength(), static_cast<std::int64_t>(m.getData().size()));

    std::ostringstream out;
    out << m;
    EXPECT_EQ(out.str(), m.getData());
}

TEST(CommMsgTest, TextThatIsNotUtf8StillSerialises) {
    // The stray byte 0xFF becomes the replacement character U+FFFD, which is EF BF BD in UTF-8,
    // instead of making the serialiser throw. The literals are split because "b" would otherwise
    // be read as a further digit of the hex escape.
    EXPECT_EQ(toCompactText(json(std::string("a\xff"
                                             "b"))),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(CommMsgTest, CheckedTextIsStrictFirstAndDropsBadBytesOnlyWhenItMust) {
    struct Case {
        std::string text;
        NonAsciiRetry retry;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"45\xC2\xB0", NonAsciiRetry::Escaped, "[\"45\xC2\xB0\"]"},
        {"45\xC2\xB0", NonAsciiRetry::AsTheyAre, "[\"45\xC2\xB0\"]"},
        {"45\xFF\xC2\xB0", NonAsciiRetry::Escaped, R"(["45\u00b0"])"},
        {"45\xFF\xC2\xB0", NonAsciiRetry::AsTheyAre, "[\"45\xC2\xB0\"]"},
        {"\xF0\x9F\x98\x80\xC0", NonAsciiRetry::Escaped, R"(["\ud83d\ude00"])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toCheckedCompactText(json::array({c.text}), c.retry), c.written)
            << static_cast<int>(c.retry) << " " << c.written;
    }
}

TEST(CommMsgQueueTest, FirstInFirstOut) {
    CommMsgQueue queue;
    expectEmpty(queue.tryPop());
    queue.push(CommMsg(std::string("1")));
    queue.push(CommMsg(handle(0x40), 1, "2"));
    EXPECT_EQ(queue.size(), 2U);
    EXPECT_EQ(queue.tryPop().getData(), "1");
    const CommMsg second = queue.tryPop();
    EXPECT_EQ(second.getData(), "2");
    EXPECT_EQ(second.getClient(), handle(0x40));
    expectEmpty(queue.tryPop());
}

TEST(CommMsgQueueTest, WaitFor) {
    CommMsgQueue queue;
    EXPECT_FALSE(queue.waitFor(0));
    EXPECT_FALSE(queue.waitFor(1));  // gives up after 100 ms
    queue.push(CommMsg(std::string("ready")));
    EXPECT_TRUE(queue.waitFor(0));

    CommMsgQueue other;
    // The push may come before or during the wait; both orders must give true, so the test needs
    // no further synchronisation.
    std::thread producer([&] { other.push(CommMsg(std::string("late"))); });
    EXPECT_TRUE(other.waitFor(600));  // a minute at most; returns as soon as the message is queued
    producer.join();
    EXPECT_EQ(other.tryPop().getData(), "late");
}

TEST(CommMsgQueueTest, InterruptEndsTheWaitsAndKeepsTheMessages) {
    CommMsgQueue queue;
    const auto start = std::chrono::steady_clock::now();
    // The interrupt may also land before the wait starts. It is remembered, so the wait still ends
    // at once.
    std::thread stopper([&] { queue.interrupt(); });
    EXPECT_FALSE(queue.waitFor(600));  // would wait a minute
    stopper.join();
    EXPECT_FALSE(queue.waitFor(600));  // and so would a later wait
    // Each of the two waits could last 60 s, so a single one that ran its full time would break
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    queue.push(CommMsg(std::string("kept")));
    // A queued message is reported even after an interrupt, so a consumer can still drain what is
    // left.
    EXPECT_TRUE(queue.waitFor(600));
    EXPECT_EQ(queue.tryPop().getData(), "kept");
}

TEST(CommandResponseTest, Envelope) {
    struct Case {
        std::string title;
        std::string status, message, request, data;
        std::string expected;
    };
    // The message is prefixed with the command name taken from the request, and the data text is
    // parsed and written again with its members in name order. An empty data text leaves "Data"
    // out, whereas the text null gives a "Data" that is null, and a quoted "null" stays a string.
    const std::vector<Case> cases = {
        {"with data", "Success", "Success", R"({"Command":"GetSettings","params":{}})",
         R"({"b":[2,1],"a":"x"})",
         R"({"Command":"GetSettings","CommandStatus":{"Message":"GetSettings Success","Status":"Success"},"Data":{"a":"x","b":[2,1]}})"},
        {"empty data: no Data member", "error", "unknwon command", R"({"Command":"Nope"})", "",
         R"({"Command":"Nope","CommandStatus":{"Message":"Nope unknwon command","Status":"error"}})"},
        {"data a JSON text", "Success", "ok", R"({"Command":"X"})", R"("null")",
         R"({"Command":"X","CommandStatus":{"Message":"X ok","Status":"Success"},"Data":"null"})"},
        {"data null", "Success", "ok", R"({"Command":"X"})", "null",
         R"({"Command":"X","CommandStatus":{"Message":"X ok","Status":"Success"},"Data":null})"},
    };
    for (const auto& c : cases) {
        const CommandResponse r(c.status, c.message, 0, c.request, c.data);
        EXPECT_EQ(toCompactText(r.toJson()), c.expected) << c.title;
    }
    const CommandResponse r("error", "m", kDispatcherErrorCode, R"({"Command":"X"})", "");
    EXPECT_EQ(r.code(), 2206);
    EXPECT_EQ(r.status(), "error");
}

// The envelope written as text is byte for byte the serialised envelope value.
TEST(CommandResponseTest, EnvelopeTextMatchesTheEnvelopeValue) {
    using nlohmann::json;
    // Holds values on which a hand-written serialiser could differ from the library: the largest
    // unsigned 64-bit integer, a fraction, a control character that needs escaping, and a
    // non-ASCII member name.
    const json data =
        json::parse(R"({"z":[1,2.5,-3,18446744073709551615],"a":{"y":null,"b":true},"é":"\u0001"})");
    const json array = json::array({json{{"Value", "x"}, {"Key", "k"}}});
    const std::string badUtf8 = std::string("bad \xff byte");
    struct Case {
        json command;
        std::string name, status, message;
        const json* data;
    };
    // The command value and the name are passed separately, because a request may carry a command
    // that is not text. The value 5 or null is then echoed as it came, while the message is built
    // on an empty name.
    const std::vector<Case> cases = {
        {"GetSettings", "GetSettings", "Success", "Success", &array},
        {"Nope", "Nope", "error", "unknwon command", nullptr},
        {"", "", "error", ": received message in wrong format", nullptr},
        {5, "", "error", ": received message in wrong format", nullptr},
        {nullptr, "", "error", "m", &data},
        {"quote\"and\\slash\n", "quote\"and\\slash\n", "Success", "Success", &data},
        {"ünïcødé", "ünïcødé", "error", badUtf8, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(responseEnvelopeText(c.command, c.name, c.status, c.message, c.data),
                  toCompactText(makeResponseEnvelope(c.command, c.name, c.status, c.message, c.data)))
            << c.name << " " << c.message;
    }
}

TEST(CommandResponseTest, RequestMustCarryATextCommand) {
    // These fail at different points: the first two are not JSON, and the others are valid JSON
    // without a text "Command". All must surface as the library's common exception type, so one
    // handler can catch them.
    for (const std::string request : {"", "not json", "{\"Command\":5}", "{}", "[1]"}) {
        EXPECT_THROW(CommandResponse("error", "m", 0, request, "").toJson(), nlohmann::json::exception)
            << request;
    }
    EXPECT_THROW(CommandResponse("error", "m", 0, R"({"Command":"X"})", "{bad").toJson(),
                 nlohmann::json::exception);
}

}  // namespace
}  // namespace vorn
