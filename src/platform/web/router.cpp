#include "platform/web/router.h"
#include "platform/util/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/web/static_files.h"

namespace platform::web {

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  std::vector<Segment> out;
  std::size_t pos = 1;
  while (pos <= pattern.size()) {
    std::size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(pos, end - pos);
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      std::size_t colon = inner.find(':');
      std::string_view type = colon == std::string_view::npos ? "str" : inner.substr(colon + 1);
      s.text = std::string(inner.substr(0, colon));
      if (type == "str") s.type = Segment::Str;
      else if (type == "int") s.type = Segment::Int;
      else if (type == "path") s.type = Segment::Path;
      else throw std::invalid_argument("unknown parameter type in " + std::string(pattern));
      if (s.type == Segment::Path && end != pattern.size())
        throw std::invalid_argument("a path parameter must come last: " + std::string(pattern));
    } else {
      s.type = Segment::Literal;
      s.text = std::string(seg);
    }
    out.push_back(std::move(s));
    if (end == pattern.size()) break;
    pos = end + 1;
  }
  return out;
}

Route& Router::add(std::string method, std::string pattern, std::vector<Input> inputs, Handler handler) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->segments = parse_pattern(pattern);
  r->pattern = std::move(pattern);
  r->inputs = std::move(inputs);
  r->handler = std::move(handler);
  routes_.push_back(std::move(r));
  return *routes_.back();
}

Route& Router::websocket(std::string pattern, WsFactory factory) {
  Route& r = add("WS", std::move(pattern), {}, nullptr);
  r.ws_factory = std::move(factory);
  return r;
}

std::string default_wording(Cause cause) {
  switch (cause) {
    case Cause::empty_multipart: return "empty multipart body";
    case Cause::missing_boundary: return "missing multipart boundary";
    case Cause::stopping: return "server stopping";
  }
  return "error";
}

void Router::static_files(const std::string& prefix, const std::string& folder) {
  auto server = std::make_shared<StaticFiles>(folder);
  add("GET", prefix + "/{relpath:path}", {}, [server](Request& req) { return server->serve(req); }).on_loop();
}

namespace {

bool match_segments(const Route& route, std::string_view path, std::map<std::string, std::string>& params) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  const auto& segs = route.segments;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s.type == Segment::Path) {
      if (pos > path.size()) return false;
      std::string_view rest = path.substr(pos);
      if (rest.empty()) return false;
      params[s.text] = std::string(rest);
      return true;
    }
    if (pos > path.size()) return false;
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (s.type == Segment::Literal) {
      if (piece != s.text) return false;
    } else {
      if (piece.empty()) return false;
      params[s.text] = std::string(piece);
    }
    bool last = i + 1 == segs.size();
    if (last) return end == path.size();
    if (end == path.size()) return false;
    pos = end + 1;
  }
  return false;
}

Json problem(std::string_view where, const std::string& name, std::string_view msg, std::string_view type) {
  Json p = Json::object();
  p["loc"] = Json::array({where, name});
  p["msg"] = msg;
  p["type"] = type;
  return p;
}

using platform::util::trim;
inline std::string lower(std::string_view s) { return platform::util::ascii_lower(s); }

}  // namespace

Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_segments(*r, path, params)) continue;
    if (r->method == want) {
      m.route = r.get();
      m.params = std::move(params);
      return m;
    }
    if (r->method != "WS") m.path_matched_other_method = true;
  }
  return m;
}

// Conversion rules shared by every declared input.
std::optional<std::int64_t> parse_int(std::string_view raw) {
  std::string_view s = trim(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view raw) {
  std::string s(trim(raw));
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal forms, which no form sends on purpose.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view raw) {
  std::string s = lower(trim(raw));
  if (s == "true" || s == "1" || s == "on" || s == "yes") return true;
  if (s == "false" || s == "0" || s == "off" || s == "no") return false;
  return std::nullopt;
}

void Router::convert_inputs(const Route& route, Request& req) {
  Json problems = Json::array();
  auto convert = [&](std::string_view where, const std::string& name, Kind kind,
                     const std::optional<std::string>& raw, bool required) {
    if (!raw) {
      if (required) problems.push_back(problem(where, name, "Field required", "missing"));
      return;
    }
    switch (kind) {
      case Kind::Text:
        req.inputs[name] = *raw;
        break;
      case Kind::Int:
        if (auto v = parse_int(*raw)) req.inputs[name] = *v;
        else problems.push_back(problem(where, name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing"));
        break;
      case Kind::Number:
        if (auto v = parse_number(*raw)) req.inputs[name] = *v;
        else problems.push_back(problem(where, name, "Input should be a valid number, unable to parse string as a number", "float_parsing"));
        break;
      case Kind::Bool:
        if (auto v = parse_bool(*raw)) req.inputs[name] = *v;
        else problems.push_back(problem(where, name, "Input should be a valid boolean, unable to interpret input", "bool_parsing"));
        break;
    }
  };
  for (const Segment& s : route.segments) {
    if (s.type == Segment::Literal) continue;
    auto it = req.path_params.find(s.text);
    std::optional<std::string> raw;
    if (it != req.path_params.end()) raw = it->second;
    convert("path", s.text, s.type == Segment::Int ? Kind::Int : Kind::Text, raw, true);
  }
  for (const Input& in : route.inputs) {
    std::optional<std::string> raw =
        in.source == Source::Query ? req.query_value(in.name) : req.form_value(in.name);
    std::string_view where = in.source == Source::Query ? "query" : in.source == Source::Form ? "body" : "path";
    convert(where, in.name, in.kind, raw, in.required);
  }
  if (!problems.empty()) throw HttpError(422, std::move(problems));
}

}  // namespace platform::web
