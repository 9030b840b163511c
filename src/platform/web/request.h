#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/web/json.h"

namespace platform::http {
class UploadedFile;
}

namespace platform::web {

using Fields = std::vector<std::pair<std::string, std::string>>;
using FilePtr = std::shared_ptr<const platform::http::UploadedFile>;

// The small signed map kept in the session cookie.
class SessionData {
 public:
  const Json& data() const { return data_; }
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  void erase(const std::string& key);
  void clear();
  bool modified() const { return modified_; }
  bool empty() const { return data_.empty(); }
  void load(Json data) { data_ = std::move(data); modified_ = false; }

 private:
  Json data_ = Json::object();
  bool modified_ = false;
};

// A declared input converted before the handler ran.
using InputValue = std::variant<std::string, std::int64_t, double, bool>;

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string raw_path;   // path as sent, still percent-encoded
  std::string path;       // percent-decoded
  std::string raw_query;
  std::string remote_address;
  Fields headers;         // names in lower case
  Fields query;
  Fields form;            // urlencoded body or multipart text fields
  std::vector<std::pair<std::string, FilePtr>> files;
  Fields cookies;
  std::string body;       // urlencoded / JSON / other bodies held in memory
  std::map<std::string, std::string> path_params;  // raw, decoded
  std::map<std::string, InputValue> inputs;        // declared, converted
  SessionData session;
  std::string route_pattern;
  // Whatever the route's guard handed over to the handler (the signed-in
  // user, an open database session).
  std::shared_ptr<void> state;
  // Known when the guard runs: the body, if any, came whole with the
  // header, so reading it waits for nothing from the client.
  bool body_at_hand = true;

  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  // First non-empty value of a key (an empty field counts as not sent).
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
  std::vector<std::string> form_values(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
  // A file part actually sent (not the empty part of an unused file input).
  FilePtr file(std::string_view name) const;
  std::vector<FilePtr> files_named(std::string_view name) const;
  std::string content_type() const;  // media type, lower case, no parameters
  // The body parsed as JSON; a body that is not JSON, or nests deeper than
  // kMaxJsonDepth, answers 422.
  const Json& json() const;

  // Declared inputs and typed path parameters.
  bool has(const std::string& name) const { return inputs.count(name) > 0; }
  std::optional<std::string> text(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name) const;
  std::optional<double> number(const std::string& name) const;
  std::optional<bool> flag(const std::string& name) const;
  // Path parameter as integer, e.g. {id:int}; throws 422 if absent.
  std::int64_t path_int(const std::string& name) const;
  std::string path_str(const std::string& name) const;

 private:
  mutable std::optional<Json> json_cache_;
};

}  // namespace platform::web
