#pragma once
// The XML reader interface: parses an XML text held in memory and walks its element tree, over
// libxml2. Documents and nodes are libxml2's own objects, handed out as opaque pointers.
//
// Replies come from outside the process, so parsing never touches the network, never loads a
// DTD or an external entity, refuses a document that declares a document type (entities live
// there), and refuses texts above kXmlMaxDocumentSize. Malformed text is still recovered into a
// document where libxml2 can build a tree from it.

#include <libxml/tree.h>

#include <cstdint>

#include "sdk/status/HaldenStatus.h"

inline constexpr std::int32_t kXmlMaxDocumentSize = 4 * 1024 * 1024;

HaldenStatus HaldenInitializeXMLParser();
xmlDocPtr HaldenXmlParseXMLBuffer(const char* buffer, std::int32_t size);
xmlNodePtr HaldenXmlGetRootElement(xmlDocPtr document);
const xmlChar* HaldenXmlGetNodeElementName(xmlNodePtr node);
// No parent: none. A sibling given: the sibling's next sibling. Else the parent's first child.
xmlNodePtr HaldenXmlGetNextNodeChild(xmlNodePtr parent, xmlNodePtr sibling);
// A new text the caller releases with HaldenXmlFree.
xmlChar* HaldenXmlGetNodeContent(xmlNodePtr node);
// The content of an element whose only child is one text node, as HaldenXmlGetNodeContent gives
// it but without a copy (it lives as long as the document); none for any other node, whose
// content HaldenXmlGetNodeContent then gives.
const xmlChar* HaldenXmlGetNodeSingleText(xmlNodePtr node);
void HaldenXmlFree(xmlChar* text);
HaldenStatus HaldenXmlFreeDocPtr(xmlDocPtr document);
