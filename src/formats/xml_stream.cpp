#include "formats/xml_stream.hpp"

#include <expat.h>

#include <cstring>
#include <limits>

namespace crm::formats {

namespace {

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

}  // namespace

std::optional<std::string_view> XmlAttributes::Get(std::string_view local_name) const {
  for (const char** a = pairs_; a != nullptr && a[0] != nullptr; a += 2) {
    if (LocalName(a[0]) == local_name) return std::string_view(a[1]);
  }
  return std::nullopt;
}

struct XmlParser::Impl {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  bool finished = false;

  void StopIfFailed() {
    if (handler->failure()) XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(data);
    if (self->handler->failure()) return;
    self->handler->StartElement(LocalName(name), XmlAttributes(atts));
    self->StopIfFailed();
  }
  static void OnEnd(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    if (self->handler->failure()) return;
    self->handler->EndElement(LocalName(name));
    self->StopIfFailed();
  }
  static void OnText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->handler->failure()) return;
    self->handler->Text(std::string_view(s, static_cast<size_t>(len)));
    self->StopIfFailed();
  }
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Impl*>(data);
    self->handler->Fail("document type declarations are not accepted");
    XML_StopParser(self->parser, XML_FALSE);
  }
  static void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    self->handler->Fail("entity declarations are not accepted");
    XML_StopParser(self->parser, XML_FALSE);
  }

  Status Parse(const char* data, size_t len, bool final) {
    if (finished) return Error{"XML document already ended"};
    if (XML_Parse(parser, data, static_cast<int>(len), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      finished = true;
      if (handler->failure()) return Error{*handler->failure()};
      return Error{std::string("malformed XML at line ") + std::to_string(XML_GetCurrentLineNumber(parser)) +
                   ": " + XML_ErrorString(XML_GetErrorCode(parser))};
    }
    if (final) finished = true;
    return {};
  }
};

XmlParser::XmlParser(XmlHandler& handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = &handler;
  impl_->parser = XML_ParserCreate("UTF-8");
  if (impl_->parser == nullptr) return;
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
  XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::OnDoctype);
  XML_SetEntityDeclHandler(impl_->parser, &Impl::OnEntityDecl);
  XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

Status XmlParser::Feed(std::string_view piece) {
  if (impl_->parser == nullptr) return Error{"cannot create XML parser"};
  // expat takes int lengths: hand over very large pieces in slices.
  constexpr size_t kMax = 1 << 24;
  while (piece.size() > kMax) {
    if (Status s = impl_->Parse(piece.data(), kMax, false); !s) return s;
    piece.remove_prefix(kMax);
  }
  return impl_->Parse(piece.data(), piece.size(), false);
}

Status XmlParser::Finish() {
  if (impl_->parser == nullptr) return Error{"cannot create XML parser"};
  return impl_->Parse("", 0, true);
}

Status ParseXml(std::string_view document, XmlHandler& handler) {
  XmlParser parser(handler);
  if (Status s = parser.Feed(document); !s) return s;
  return parser.Finish();
}

}  // namespace crm::formats
