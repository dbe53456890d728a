// A tiny client over the service's own static libcurl, for the phone's name-resolution test:
// GETs one URL and prints the body, or prints curl's reason and ends with status 1. It links
// exactly what the service links, so it resolves names the way the service does on the phone.
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <string>

namespace marlune::test {
namespace {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

int fetch(const char* url) {
  const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  std::string body;
  char reason[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    std::printf("%s: %s\n", curl_easy_strerror(code), reason);
    return 1;
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace marlune::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  return marlune::test::fetch(argv[1]);
}
