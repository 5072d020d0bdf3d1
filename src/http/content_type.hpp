#pragma once
// Content types of served files: from the file name's extension, else
// recognised from the first bytes of the content.
#include <string>
#include <string_view>

namespace crm::http {

// The type for an extension such as ".css" (letter case ignored); empty when
// the extension names no known type.
std::string_view ContentTypeByExtension(std::string_view ext);

// Recognises the content from its first bytes (up to 512 are looked at):
// HTML, XML, PDF, common image, audio, video, font and archive formats, else
// "text/plain; charset=utf-8" for text and "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace crm::http
