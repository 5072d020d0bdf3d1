/*
 * Turns the accounts file into a vector of users and back. Reading gathers the whole text in
 * memory, parses it once and converts it element by element; the first failure ends it with an
 * error and no partial list. Writing renders each account into its own string, then passes the
 * file writer views of those strings with the brackets and separators between them.
 */
#include "storage/users_file.hpp"

#include <boost/json/value.hpp>

#include <string_view>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "storage/file_io.hpp"

namespace crm::storage {

Result<std::vector<models::User>> ReadUsersFile(const std::string& path) {
  std::vector<models::User> users;
  if (ExamineFile(path) == Presence::Missing) return users;
  std::string text;
  Status read = ReadFileInChunks(path, [&](std::string_view chunk) -> Status {
    text.append(chunk);
    return {};
  });
  if (!read) return read.error();
  Result<boost::json::value> doc = json::ParseDocument(text);
  if (!doc) return Error{path + ": " + doc.error().message};
  if (!doc->is_array()) return Error{path + ": not a JSON array"};
  for (const boost::json::value& element : doc->get_array()) {
    Result<models::User> user = models::ReadStoredUser(element);
    if (!user) return Error{path + ": " + user.error().message};
    users.push_back(std::move(*user));
  }
  return users;
}

Status WriteUsersFile(const std::string& path, const std::vector<models::User>& users) {
  std::vector<std::string> elements;
  elements.reserve(users.size());
  for (const models::User& user : users) {
    json::Writer w;
    models::WriteStoredUser(w, user);
    elements.push_back(w.Take());
  }
  // These views point into elements, which must stay unchanged until the write returns. Two
  // accounts make five pieces: opening bracket, first, separator, second, closing bracket.
  std::vector<std::string_view> pieces;
  if (elements.empty()) {
    pieces.push_back("[]");
  } else {
    pieces.push_back("[\n");
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) pieces.push_back(",\n");
      pieces.push_back(elements[i]);
    }
    pieces.push_back("\n]");
  }
  Result<FileIdentity> written = WriteFileAtomically(
      path, pieces.size(), [&](size_t i) { return pieces[i]; }, std::nullopt, kUsersFileMode);
  if (!written) return written.error();
  return {};
}

}  // namespace crm::storage
