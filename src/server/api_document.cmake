# Writes the C++ source that holds src/server/openapi.json's text, for the
# server to serve as it stands:
#   cmake -DINPUT=openapi.json -DOUTPUT=api_document.cpp -P api_document.cmake
file(READ "${INPUT}" text)
set(delimiter "openapi")
string(FIND "${text}" ")${delimiter}\"" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's delimiter")
endif()
file(WRITE "${OUTPUT}" "// Written by src/server/api_document.cmake from src/server/openapi.json.
#include <string_view>

namespace crm::server {

std::string_view ApiDocumentText() {
  static constexpr char kText[] = R\"${delimiter}(${text})${delimiter}\";
  return {kText, sizeof kText - 1};
}

}  // namespace crm::server
")
