/*
 * Wraps libxml2 for parsing small in-memory replies and walking their trees, with tracing around
 * nearly every call. A caller initializes the layer, parses a buffer into a document, takes its
 * root, steps through children and reads names and text, then frees the document. Nodes, names and
 * single texts belong to the document and end with it, while node content is a copy the caller
 * frees. The only shared state is a use count and a trace handle, which is registered once under a
 * mutex and read without it.
 */
#include "telemetry/xml/XmlInterface.h"

#include <libxml/parser.h>

#include <atomic>
#include <mutex>

#include "sdk/trace/Trace.h"

namespace {

// The layer's state: its users and the trace handle.
struct LayerState {
    std::mutex mutex;  // guards useCount and the registration of handle
    std::int32_t useCount = 0;
    // Atomic because trace() reads it without taking the mutex. It is null until a registration
    // succeeds.
    std::atomic<DebugHandle*> handle{nullptr};
};

// A function-local static is built on first use, with thread-safe initialization, so callers do
// not depend on the order in which globals are constructed.
LayerState& state() {
    static LayerState s;
    return s;
}

DebugHandle* trace() {
    return state().handle.load(std::memory_order_acquire);
}

// Lenient, but never network, DTD or entity loading; no diagnostics on the process's stderr.
constexpr int kParseOptions = XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

}  // namespace

// Only the call that raises the count from 0 registers the trace package. A failed registration
// leaves the handle null and the function still returns HALDEN_SUCCESS.
HaldenStatus HaldenInitializeXMLParser() {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.useCount++ == 0) {
            DebugHandle* handle = nullptr;
            if (DebugRegisterPackage("XMLParser", &handle) == HALDEN_SUCCESS) {
                s.handle.store(handle, std::memory_order_release);
            }
        }
    }
    // Traced after the registration block, so even the first call has its handle by now, and the
    // mutex is not held while tracing.
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Entered HaldenInitializeXMLParser");
    DEBUG_TRACE(trace(), TRACE_EXIT, "Exiting HaldenInitializeXMLParser");
    return HALDEN_SUCCESS;
}

// The caller owns the returned document and releases it with HaldenXmlFreeDocPtr. Null, empty,
// negative or oversized input gives null without reaching the parser.
xmlDocPtr HaldenXmlParseXMLBuffer(const char* buffer, std::int32_t size) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "buffer address = 0x%p  size=%d", static_cast<const void*>(buffer),
                size);
    if (buffer == nullptr || size <= 0 || size > kXmlMaxDocumentSize) {
        DEBUG_ERROR(trace(), "Failed to read the XML file %p", static_cast<const void*>(buffer));
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    // In recovery mode libxml2 may return a partial tree for malformed input, so a non-null
    // document does not prove that the text was well formed.
    xmlDocPtr document = xmlReadMemory(buffer, size, nullptr, nullptr, kParseOptions);
    if (document != nullptr && (document->intSubset != nullptr || document->extSubset != nullptr)) {
        // A document type can declare entities (external ones, or ones that expand without end);
        // the replies read here have none.
        DEBUG_ERROR(trace(), "document type declaration refused in %p", static_cast<const void*>(buffer));
        xmlFreeDoc(document);
        // Cleared after the free so that control falls into the common failure path below and the
        // freed pointer is not returned.
        document = nullptr;
    }
    if (document == nullptr) {
        DEBUG_ERROR(trace(), "Failed to read the XML file %p", static_cast<const void*>(buffer));
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    DEBUG_TRACE(trace(), TRACE_EXIT, "return status %p", static_cast<void*>(document));
    return document;
}

xmlNodePtr HaldenXmlGetRootElement(xmlDocPtr document) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Document pointer Passed is %p", static_cast<void*>(document));
    if (document == nullptr) {
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    xmlNodePtr root = xmlDocGetRootElement(document);
    DEBUG_TRACE(trace(), TRACE_EXIT, "return status %p", static_cast<void*>(root));
    return root;
}

// The name belongs to the node and must not be freed.
const xmlChar* HaldenXmlGetNodeElementName(xmlNodePtr node) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Node Pointer passed is %p", static_cast<void*>(node));
    if (node == nullptr) {
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    DEBUG_TRACE(trace(), TRACE_EXIT, "%s",
                node->name != nullptr ? reinterpret_cast<const char*>(node->name) : "");
    return node->name;
}

// Start with a null sibling to get the first child, then pass each result back in until null.
// Whitespace between elements counts as a text node, so a caller looking for elements has to skip
// it. The sibling is not checked against the parent.
xmlNodePtr HaldenXmlGetNextNodeChild(xmlNodePtr parent, xmlNodePtr sibling) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "node parent %p , nodesibling %p", static_cast<void*>(parent),
                static_cast<void*>(sibling));
    if (parent == nullptr) {
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    xmlNodePtr next = sibling != nullptr ? sibling->next : parent->children;
    DEBUG_TRACE(trace(), TRACE_EXIT, "return status %p", static_cast<void*>(next));
    return next;
}

// libxml2 allocates a new string that joins the text of all descendants. The caller releases it
// with HaldenXmlFree.
xmlChar* HaldenXmlGetNodeContent(xmlNodePtr node) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Node Pointer passed is %p", static_cast<void*>(node));
    if (node == nullptr) {
        DEBUG_TRACE(trace(), TRACE_EXIT, "Return NULL");
        return nullptr;
    }
    xmlChar* content = xmlNodeGetContent(node);
    DEBUG_TRACE(trace(), TRACE_EXIT, "return status %p", static_cast<void*>(content));
    return content;
}

// Returns the text in place when an element has exactly one text child: <v>12</v> gives "12",
// while <v/> and <v>1<b/></v> give null. The pointer belongs to the document and must not go to
// HaldenXmlFree.
const xmlChar* HaldenXmlGetNodeSingleText(xmlNodePtr node) {
    // Untraced: it is asked once per value of a document, where a copy is what it saves.
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
    const xmlNodePtr child = node->children;
    if (child == nullptr || child->next != nullptr || child->type != XML_TEXT_NODE) return nullptr;
    return child->content;
}

// For strings from HaldenXmlGetNodeContent only; null is accepted and ignored.
void HaldenXmlFree(xmlChar* text) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Node Pointer passed is %p", static_cast<void*>(text));
    if (text != nullptr) {
        xmlFree(text);
    }
    DEBUG_TRACE(trace(), TRACE_EXIT, "return void");
}

// Frees the whole tree, so every node, name and single text taken from it becomes invalid. Copies
// from HaldenXmlGetNodeContent stay usable.
HaldenStatus HaldenXmlFreeDocPtr(xmlDocPtr document) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "Document Pointer %p", static_cast<void*>(document));
    if (document == nullptr) {
        DEBUG_ERROR(trace(), "Document Pointer passed is NULL");
        return HALDEN_FAILURE;
    }
    xmlFreeDoc(document);
    DEBUG_EXIT(trace(), HALDEN_SUCCESS);
    return HALDEN_SUCCESS;
}
