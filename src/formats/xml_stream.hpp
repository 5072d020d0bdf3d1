#pragma once
// Streaming XML reading over expat for the parts of a workbook package.
// Elements and attributes are reported by local name (prefix dropped): the
// package's vocabularies never reuse a local name where it matters, and the
// prefixes writers choose vary. Documents with a document type declaration
// are refused outright, so no entity is ever declared, expanded or loaded
// (no billion-laughs expansion, no external entity).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace crm::formats {

class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute with this local name, if present.
  std::optional<std::string_view> Get(std::string_view local_name) const;

 private:
  const char** pairs_;
};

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
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

class XmlParser {
 public:
  explicit XmlParser(XmlHandler& handler);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // The next piece of the document.
  Status Feed(std::string_view piece);
  // The document ends here.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole document at once.
Status ParseXml(std::string_view document, XmlHandler& handler);

}  // namespace crm::formats
