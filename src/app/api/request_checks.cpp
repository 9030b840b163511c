#include "app/api/request_checks.h"

#include "platform/web/error.h"

namespace novatrio::api {

using platform::Json;

Json problem(Json loc, const std::string& msg, const std::string& type) {
  Json p = Json::object();
  p["loc"] = std::move(loc);
  p["msg"] = msg;
  p["type"] = type;
  return p;
}

void refuse_invalid(Json problems) { throw platform::web::HttpError(422, std::move(problems)); }

const Json& json_object_body(const platform::web::Request& req) {
  const Json& body = req.json();
  if (!body.is_object())
    refuse_invalid(Json::array({problem(Json::array({"body"}),
                                        "Input should be a valid dictionary or object to extract fields from",
                                        "model_attributes_type")}));
  return body;
}

std::string body_text(const Json& body, const std::string& name, Json& problems) {
  auto it = body.find(name);
  if (it == body.end()) {
    problems.push_back(problem(Json::array({"body", name}), "Field required", "missing"));
    return {};
  }
  if (!it->is_string()) {
    problems.push_back(problem(Json::array({"body", name}), "Input should be a valid string", "string_type"));
    return {};
  }
  return it->get<std::string>();
}

}  // namespace novatrio::api
