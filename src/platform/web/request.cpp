#include "platform/web/request.h"
#include "platform/util/text.h"

#include "platform/http/multipart.h"
#include "platform/web/error.h"
#include "platform/web/json_reader.h"

namespace platform::web {

std::optional<Json> SessionData::get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void SessionData::set(const std::string& key, Json value) {
  auto it = data_.find(key);
  if (it != data_.end() && *it == value) return;
  data_[key] = std::move(value);
  modified_ = true;
}

void SessionData::erase(const std::string& key) {
  if (data_.erase(key) > 0) modified_ = true;
}

void SessionData::clear() {
  if (!data_.empty()) modified_ = true;
  data_ = Json::object();
}

namespace {

using platform::util::iequals;

std::optional<std::string> first_non_empty(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name && !v.empty()) return v;
  return std::nullopt;
}

std::vector<std::string> all_non_empty(const Fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name && !v.empty()) out.push_back(v);
  return out;
}

bool sent(const FilePtr& f) { return f && !(f->filename.empty() && f->size == 0); }

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : cookies)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const { return first_non_empty(query, name); }
std::optional<std::string> Request::form_value(std::string_view name) const { return first_non_empty(form, name); }
std::vector<std::string> Request::form_values(std::string_view name) const { return all_non_empty(form, name); }
std::vector<std::string> Request::query_values(std::string_view name) const { return all_non_empty(query, name); }

FilePtr Request::file(std::string_view name) const {
  for (const auto& [k, f] : files)
    if (k == name && sent(f)) return f;
  return nullptr;
}

std::vector<FilePtr> Request::files_named(std::string_view name) const {
  std::vector<FilePtr> out;
  for (const auto& [k, f] : files)
    if (k == name && sent(f)) out.push_back(f);
  return out;
}

std::string Request::content_type() const {
  auto h = header("content-type");
  if (!h) return {};
  std::string_view v = *h;
  std::size_t semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return platform::util::ascii_lower(v);
}

const Json& Request::json() const {
  if (!json_cache_) {
    try {
      json_cache_ = read_json(body);
    } catch (const std::exception&) {
      Json p = Json::object();
      p["loc"] = Json::array({"body"});
      p["msg"] = "JSON decode error";
      p["type"] = "json_invalid";
      throw HttpError(422, Json::array({p}));
    }
  }
  return *json_cache_;
}

std::optional<std::string> Request::text(const std::string& name) const {
  auto it = inputs.find(name);
  if (it == inputs.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> Request::integer(const std::string& name) const {
  auto it = inputs.find(name);
  if (it == inputs.end()) return std::nullopt;
  if (auto v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<double> Request::number(const std::string& name) const {
  auto it = inputs.find(name);
  if (it == inputs.end()) return std::nullopt;
  if (auto v = std::get_if<double>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<bool> Request::flag(const std::string& name) const {
  auto it = inputs.find(name);
  if (it == inputs.end()) return std::nullopt;
  if (auto v = std::get_if<bool>(&it->second)) return *v;
  return std::nullopt;
}

std::int64_t Request::path_int(const std::string& name) const {
  if (auto v = integer(name)) return *v;
  Json p = Json::object();
  p["loc"] = Json::array({"path", name});
  p["msg"] = "Field required";
  p["type"] = "missing";
  throw HttpError(422, Json::array({p}));
}

std::string Request::path_str(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

}  // namespace platform::web
