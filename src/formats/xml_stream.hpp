#pragma once
// Streaming XML reading over expat for the parts of a workbook package.
// Elements and attributes are reported by local name (prefix dropped): the
// package's vocabularies rarely reuse a local name where it matters, and the
// prefixes writers choose vary; where a name is reused, the handler asks for
// the element's namespace. Documents with a document type declaration are
// refused outright, so no entity is ever declared, expanded or loaded (no
// billion-laughs expansion, no external entity).
//
// Whatever the document, a parse costs bounded memory: elements may nest only
// so deep, and everything expat allocates (its buffer for an unfinished
// token, open tags, attribute names seen) counts against a budget; a document
// that needs more is refused.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace crm::formats {

struct XmlLimits {
  size_t maxDepth = 256;             // open elements at once
  size_t maxMemory = 32u << 20;      // what the parser may hold allocated
  size_t maxNamespaceBytes = 64u << 10;  // namespace declarations in scope
};

class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute with this local name, if present.
  std::optional<std::string_view> Get(std::string_view localName) const;

 private:
  const char** pairs_;
};

class XmlNamespaceScope;

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void StartElement(std::string_view name, const XmlAttributes& attrs) = 0;
  virtual void EndElement(std::string_view name) = 0;
  virtual void Text(std::string_view) {}

  // Called from a callback: the parse stops with this error.
  void Fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  const std::optional<std::string>& Failure() const { return failure_; }

 protected:
  // The namespace name of the element being reported ("" when its prefix, or
  // the default, is bound to none); only inside StartElement and EndElement.
  std::string_view ElementNamespace() const;

 private:
  friend class XmlParser;
  std::optional<std::string> failure_;
  const XmlNamespaceScope* scope_ = nullptr;
  const char* element_ = nullptr;  // the qualified name being reported
};

class XmlParser {
 public:
  explicit XmlParser(XmlHandler& handler, const XmlLimits& limits = {});
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // The next piece of the document.
  Status Feed(std::string_view piece);
  // The document ends here.
  Status Finish();

  // The most the parser has held allocated so far.
  size_t PeakMemory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole document at once.
Status ParseXml(std::string_view document, XmlHandler& handler, const XmlLimits& limits = {});

}  // namespace crm::formats
