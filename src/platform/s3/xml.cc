/*
 * Reads S3 answer bodies into the client's structures and writes request bodies as plain strings.
 * Each parser loads the body with pugixml and reads the text of child elements. When the body is
 * not XML, the root is an empty node whose lookups yield empty strings, zeros and empty ranges, so
 * parsers return empty results rather than errors. Writers start with open for the XML declaration
 * and S3 namespace, then append elements by hand, escaping any caller-supplied text.
 */
#include "platform/s3/xml.h"

#include <pugixml.hpp>
#include <sstream>

namespace s3 {
namespace {

// The document's root element, or an empty node when body is not XML.
pugi::xml_node root(pugi::xml_document& doc, std::string_view body) {
  // A failed load returns the null node, so every later child, text and children call on it
  // answers empty.
  if (!doc.load_buffer(body.data(), body.size())) return {};
  return doc.document_element();
}

std::string text(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_string();
}

std::string escape(const std::string& s) {
  // Keys, ETags and regions go through this before being placed as element text. ETags usually
  // carry double quotes, which come out as &quot;.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// "<?xml ...?><NAME xmlns=...>", the start of a request body.
std::string open(std::string_view name) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><)";
  out.append(name);
  out.append(R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)");
  return out;
}

}  // namespace

ErrorBody ParseError(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node r = root(doc, body);
  // Any root other than <Error>, including none at all, gives an empty Code and Message.
  if (std::string_view(r.name()) != "Error") return {};
  return {text(r, "Code"), text(r, "Message")};
}

ListPage ParseListPage(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node r = root(doc, body);
  ListPage page;
  for (pugi::xml_node c : r.children("Contents")) {
    // A missing or unreadable Size reads as 0.
    page.Contents.push_back({text(c, "Key"), c.child("Size").text().as_llong(), text(c, "ETag"),
                             text(c, "LastModified")});
  }
  for (pugi::xml_node c : r.children("CommonPrefixes"))
    page.CommonPrefixes.push_back(text(c, "Prefix"));
  // Only the exact text "true" marks a truncated page, and an absent continuation token reads as
  // an empty string.
  page.IsTruncated = text(r, "IsTruncated") == "true";
  page.NextContinuationToken = text(r, "NextContinuationToken");
  return page;
}

std::vector<LifecycleRule> ParseLifecycle(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node r = root(doc, body);
  std::vector<LifecycleRule> rules;
  for (pugi::xml_node rule : r.children("Rule")) {
    std::ostringstream out;
    // Each rule is kept as its raw, unindented XML so LifecycleXML can send it back unchanged. The
    // ID is read alongside it.
    rule.print(out, "", pugi::format_raw);
    rules.push_back({text(rule, "ID"), out.str()});
  }
  return rules;
}

std::string LifecycleXML(const std::vector<LifecycleRule>& rules) {
  std::string out = open("LifecycleConfiguration");
  // Rule XML is appended verbatim, not escaped, because it is already serialized markup.
  for (const LifecycleRule& rule : rules) out.append(rule.XML);
  out.append("</LifecycleConfiguration>");
  return out;
}

std::string ParseUploadId(std::string_view body) {
  pugi::xml_document doc;
  // Gives an empty string when the body has no UploadId element or is not XML.
  return text(root(doc, body), "UploadId");
}

std::string CompleteMultipartXML(const std::vector<CompletedPart>& parts) {
  std::string out = open("CompleteMultipartUpload");
  for (const CompletedPart& p : parts) {
    out.append("<Part><PartNumber>");
    out.append(std::to_string(p.PartNumber));
    out.append("</PartNumber><ETag>");
    out.append(escape(p.ETag));
    out.append("</ETag></Part>");
  }
  out.append("</CompleteMultipartUpload>");
  return out;
}

std::string CreateBucketXML(const std::string& region) {
  std::string out = open("CreateBucketConfiguration");
  out.append("<LocationConstraint>");
  out.append(escape(region));
  out.append("</LocationConstraint></CreateBucketConfiguration>");
  return out;
}

std::string DeleteObjectsXML(const std::vector<std::string>& keys) {
  std::string out = open("Delete");
  // Quiet mode asks for an answer that lists only the keys that failed, which is what
  // ParseDeleteResult reads.
  out.append("<Quiet>true</Quiet>");
  for (const std::string& key : keys) {
    out.append("<Object><Key>");
    out.append(escape(key));
    out.append("</Key></Object>");
  }
  out.append("</Delete>");
  return out;
}

std::vector<DeleteFailure> ParseDeleteResult(std::string_view body) {
  pugi::xml_document doc;
  std::vector<DeleteFailure> failures;
  // Each <Error> child of the root is one failed key. An answer with none, or a non-XML body,
  // gives an empty list.
  for (pugi::xml_node e : root(doc, body).children("Error")) {
    failures.push_back({text(e, "Key"), text(e, "Code"), text(e, "Message")});
  }
  return failures;
}

}  // namespace s3
