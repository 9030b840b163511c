#pragma once
// Body limits of the routes that take only a few fields. The server's own
// default is for ordinary forms and REST records; uploads and imports
// declare theirs beside their routes.
#include <cstddef>

namespace novatrio {

// Sign-in, password reset and token calls: read before anyone is known.
inline constexpr std::size_t kSignInBodyLimit = 4 * 1024;
// JSON calls of a few values (a list of colleagues, an emoji).
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;

}  // namespace novatrio
