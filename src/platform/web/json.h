#pragma once
// One JSON type for the whole program: member order is kept as inserted,
// because replies list their members in a fixed order.
#include <nlohmann/json.hpp>

namespace platform {
using Json = nlohmann::ordered_json;
}
