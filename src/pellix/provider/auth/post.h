// The one HTTP exchange every login request of this package makes: a POST on a fresh client under
// the caller's context, with an overall time limit.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace pellix::provider::auth {

struct PostReply {
  int status = 0;
  std::string body;
};

struct PostRequest {
  std::string url;
  std::string body;
  std::string content_type;
  std::string user_agent;  // empty: none
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Sends the POST with Accept "application/json". Transport failures (and cancellation) are the
// error; any status is a reply.
talmo::base::Result<PostReply> Post(const talmo::base::Context& ctx, const PostRequest& req);

// Seconds from now as a time, bounded so an absurd lifetime from a server cannot overflow.
talmo::base::SysTime AddSeconds(talmo::base::SysTime now, int64_t seconds);

}  // namespace pellix::provider::auth
