// One HTTP exchange as plain records: the request as the network layer read it, and the reply
// that an answer makes of it. Neither knows a path, so the routes and the network share them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/metrics.hpp"

namespace marlune::server {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string if_none_match;
  std::string if_modified_since;
  std::string client_address;
};

struct HttpReply {
  Endpoint endpoint = Endpoint::kOther;
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // shared, so the catalogue is never copied
};

}  // namespace marlune::server
