/*
 * Checks the XML reader from parsing to release: the tests parse short texts held in memory, walk
 * the tree through the interface's accessors and compare names and contents. Nodes belong to their
 * document, so a test frees the document last, after its final look at a node. Content texts are
 * separate copies with their own release. Calls that report a status answer 1 on success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/xml/XmlInterface.h"

namespace {

std::string nameOf(xmlNodePtr node) {
    // A missing name becomes the empty string, since building a std::string from a null pointer is
    // undefined.
    const xmlChar* name = HaldenXmlGetNodeElementName(node);
    return name == nullptr ? std::string() : reinterpret_cast<const char*>(name);
}

std::string contentOf(xmlNodePtr node) {
    xmlChar* text = HaldenXmlGetNodeContent(node);
    std::string s = text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
    // The text is copied into s before this release. A node without content passes null here,
    // which MissingArguments also does on its own.
    HaldenXmlFree(text);
    return s;
}

// The element children of a node, by walking every child the way callers do.
std::vector<std::string> elementNames(xmlNodePtr parent) {
    std::vector<std::string> names;
    // A null sibling starts at the first child, and each node found is then the sibling for the
    // next step, until none is left.
    for (xmlNodePtr n = HaldenXmlGetNextNodeChild(parent, nullptr); n != nullptr;
         n = HaldenXmlGetNextNodeChild(parent, n)) {
        // Comments and text nodes are linked between the elements, so they are stepped over here
        // rather than ending the walk.
        if (n->type == XML_ELEMENT_NODE) {
            names.push_back(nameOf(n));
        }
    }
    return names;
}

// The length goes along with the pointer, so the parser is told where the text ends and needs no
// terminator.
xmlDocPtr parse(const std::string& text) {
    return HaldenXmlParseXMLBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

class XmlInterfaceTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a parser
    // that did not initialise.
    void SetUp() override { ASSERT_EQ(HaldenInitializeXMLParser(), 1u); }
};

TEST_F(XmlInterfaceTest, WellFormedReplyIsWalked) {
    xmlDocPtr doc =
        parse("<reply><status>ok</status><!-- note --><zone id=\"1\"><temp>42</temp></zone></reply>");
    ASSERT_NE(doc, nullptr);
    xmlNodePtr root = HaldenXmlGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(nameOf(root), "reply");
    EXPECT_EQ(elementNames(root), (std::vector<std::string>{"status", "zone"}));
    // The comment is linked in as well.
    xmlNodePtr status = HaldenXmlGetNextNodeChild(root, nullptr);
    xmlNodePtr comment = HaldenXmlGetNextNodeChild(root, status);
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment->type, XML_COMMENT_NODE);
    EXPECT_EQ(contentOf(status), "ok");
    // An element's content joins the text of all its descendants in document order: "ok" from
    // status and "42" from temp inside zone. The comment between them adds nothing.
    EXPECT_EQ(contentOf(root), "ok42");
    EXPECT_EQ(HaldenXmlFreeDocPtr(doc), 1u);
}

TEST_F(XmlInterfaceTest, SingleTextIsTheContentWithoutACopy) {
    xmlDocPtr doc = parse("<r><t>42</t><e/><m>a<b>c</b></m><c><!-- x --></c><x>1&amp;2</x></r>");
    ASSERT_NE(doc, nullptr);
    xmlNodePtr t = HaldenXmlGetNextNodeChild(HaldenXmlGetRootElement(doc), nullptr);
    // The "(none)" marker keeps a null result apart from a text that is present but empty.
    const auto single = [](xmlNodePtr n) {
        const xmlChar* text = HaldenXmlGetNodeSingleText(n);
        return text == nullptr ? std::string("(none)") : std::string(reinterpret_cast<const char*>(text));
    };
    EXPECT_EQ(single(t), contentOf(t));
    EXPECT_EQ(single(t), "42");
    // Once a sibling is given, the parent only has to be non-null, so the same node can serve as
    // both arguments to step sideways.
    xmlNodePtr e = HaldenXmlGetNextNodeChild(t, t);
    EXPECT_EQ(single(e), "(none)");  // no child: the content ("") comes from HaldenXmlGetNodeContent
    xmlNodePtr m = HaldenXmlGetNextNodeChild(e, e);
    // The content "abc" is spread over a text, the element b and another text, so no single stored
    // string could be pointed at.
    EXPECT_EQ(single(m), "(none)");
    xmlNodePtr c = HaldenXmlGetNextNodeChild(m, m);
    // One child is not enough: here it is a comment, not a text node.
    EXPECT_EQ(single(c), "(none)");
    EXPECT_EQ(single(c->children), "(none)");  // not an element
    xmlNodePtr x = HaldenXmlGetNextNodeChild(c, c);
    // The predefined entity needs no document type, so this text is accepted, and both routes must
    // give it resolved, as "1&2".
    EXPECT_EQ(single(x), contentOf(x));
    EXPECT_EQ(single(nullptr), "(none)");
    EXPECT_EQ(HaldenXmlFreeDocPtr(doc), 1u);
}

TEST_F(XmlInterfaceTest, MalformedReplyIsRecoveredIntoADocument) {
    // The damage is, in turn, elements left open at the end, an end tag of another name and a bare
    // ampersand. In each text the start tags of reply and temp come before it, so the checks below
    // ask only for those two.
    for (const std::string text : {"<reply><temp>42</temp><fan>1200", "<reply><temp>42</tmp></reply>",
                                   "<reply><temp>42 & 43</temp></reply>"}) {
        SCOPED_TRACE(text);
        xmlDocPtr doc = parse(text);
        ASSERT_NE(doc, nullptr);
        xmlNodePtr root = HaldenXmlGetRootElement(doc);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(nameOf(root), "reply");
        // Fatal on purpose: front() on an empty vector is undefined.
        ASSERT_FALSE(elementNames(root).empty());
        EXPECT_EQ(elementNames(root).front(), "temp");
        EXPECT_EQ(HaldenXmlFreeDocPtr(doc), 1u);
    }
}

TEST_F(XmlInterfaceTest, HostileRepliesAreRefused) {
    const std::string cases[] = {
        // External entities: a local file and a network resource.
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r>&x;</r>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]><r>&x;</r>",
        // An external DTD.
        "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><r/>",
        // Entities that expand without end.
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;</r>",
    };
    // Fully expanded, the last case would hold only 10 * 8 * 8 * 3 = 1920 characters, far below
    // the size limit, so it is the document type that has to get it refused. A refusal is a null
    // document, which leaves nothing to free.
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse(text), nullptr);
    }
}

TEST_F(XmlInterfaceTest, SizeIsBounded) {
    // The x's alone fill the limit and the tags add 7 bytes, so this well-formed text is over it
    // by 7.
    std::string big = "<r>" + std::string(static_cast<std::size_t>(kXmlMaxDocumentSize), 'x') + "</r>";
    EXPECT_EQ(HaldenXmlParseXMLBuffer(big.data(), static_cast<std::int32_t>(big.size())), nullptr);
    const std::string small = "<r>1</r>";
    // The text itself would parse, so only the size can cause these refusals.
    EXPECT_EQ(HaldenXmlParseXMLBuffer(small.data(), -1), nullptr);
    EXPECT_EQ(HaldenXmlParseXMLBuffer(small.data(), 0), nullptr);
    EXPECT_EQ(HaldenXmlParseXMLBuffer(nullptr, 10), nullptr);
    // Only the given size is read.
    const std::string twoReplies = "<a>1</a><b>2</b>";
    // The first 8 bytes are exactly "<a>1</a>", so the cut falls between the two replies.
    xmlDocPtr doc = HaldenXmlParseXMLBuffer(twoReplies.data(), 8);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(nameOf(HaldenXmlGetRootElement(doc)), "a");
    EXPECT_EQ(HaldenXmlFreeDocPtr(doc), 1u);
}

TEST_F(XmlInterfaceTest, MissingArguments) {
    xmlDocPtr doc = parse("<r><c/></r>");
    ASSERT_NE(doc, nullptr);
    xmlNodePtr root = HaldenXmlGetRootElement(doc);
    EXPECT_EQ(HaldenXmlGetNextNodeChild(nullptr, root), nullptr);
    EXPECT_EQ(HaldenXmlGetNextNodeChild(nullptr, nullptr), nullptr);
    EXPECT_EQ(HaldenXmlGetRootElement(nullptr), nullptr);
    EXPECT_EQ(HaldenXmlGetNodeElementName(nullptr), nullptr);
    EXPECT_EQ(HaldenXmlGetNodeContent(nullptr), nullptr);
    HaldenXmlFree(nullptr);
    // A null document is answered with a status of its own, 5, not with success.
    EXPECT_EQ(HaldenXmlFreeDocPtr(nullptr), 5u);
    EXPECT_EQ(HaldenXmlFreeDocPtr(doc), 1u);
}

}  // namespace
