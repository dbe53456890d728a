// A client over the service's own HTTP layer, for the phone's name-resolution test: GETs one URL
// with the service's settings and prints the body, or prints the failure and ends with status 1.
// It links what the service links, so it resolves names the way the service does on the phone.
#include <cstdio>

#include "net/https_client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  marlune::HttpRequest request;
  request.method = "GET";
  request.url = argv[1];
  const marlune::HttpResult result =
      marlune::http_exchange(request, marlune::default_http_settings());
  if (!result.response) {
    std::printf("%s\n", result.failure.c_str());
    return 1;
  }
  std::fwrite(result.response->body.data(), 1, result.response->body.size(), stdout);
}
