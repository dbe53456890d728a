#include "storage/catalogue_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marlune {
namespace {

constexpr const char* kPlainHttp =
    "the status server is plain http://, and the catalogue comes over https only; put music.db in "
    "place by hand";
constexpr const char* kNotSet = "MSSERVER is not set";
constexpr const char* kNotAbsolute = "MSSERVER is not an absolute http or https URL";
constexpr const char* kByHand = "this build takes music.db put in place by hand";

TEST(CatalogueSource, UrlOrTheReasonThereIsNone) {
  const CatalogueSource status_server = {CatalogueKind::kStatusServer, ""};
  const CatalogueSource named = {CatalogueKind::kHost, "catalogue.example.org:8443"};
  const CatalogueSource by_hand = {CatalogueKind::kByHand, ""};
  const struct {
    CatalogueSource source;
    std::optional<std::string> msserver;  // none: unset
    std::string url;                      // "" for none
    std::string reason;
  } cases[] = {
      {status_server, "https://status.example.org",
       "https://status.example.org/assets/marlune/music.db", ""},
      {status_server, "HTTPS://status.example.org:8443",
       "HTTPS://status.example.org:8443/assets/marlune/music.db", ""},
      // Appended as written, as the status endpoints are.
      {status_server, "https://status.example.org/marlune",
       "https://status.example.org/marlune/assets/marlune/music.db", ""},
      {status_server, "https://status.example.org/",
       "https://status.example.org//assets/marlune/music.db", ""},
      {status_server, "https://user:pa55word@[::1]:8443",
       "https://user:pa55word@[::1]:8443/assets/marlune/music.db", ""},
      {status_server, "http://status.example.org", "", kPlainHttp},
      {status_server, "Http://user:pa55word@status.example.org", "", kPlainHttp},
      {status_server, std::nullopt, "", kNotSet},
      {status_server, "", "", kNotAbsolute},
      {status_server, "status.example.org", "", kNotAbsolute},
      {status_server, "https://", "", kNotAbsolute},
      {status_server, "https:///status.example.org", "", kNotAbsolute},
      {status_server, "ftp://status.example.org", "", kNotAbsolute},
      // A named host and a by-hand build never read MSSERVER.
      {named, std::nullopt, "https://catalogue.example.org:8443/assets/marlune/music.db", ""},
      {named, "http://status.example.org",
       "https://catalogue.example.org:8443/assets/marlune/music.db", ""},
      {by_hand, "https://status.example.org", "", kByHand},
      {by_hand, std::nullopt, "", kByHand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.source.kind)) + " " +
                 ::testing::PrintToString(c.msserver));
    const Result<std::string> url = catalogue_url(c.source, c.msserver);
    EXPECT_EQ(url.value.value_or(""), c.url);
    EXPECT_EQ(url.failure, c.reason);
    EXPECT_EQ(url.failure.find("pa55word"), std::string::npos) << "a reason shows MSSERVER";
  }
}

}  // namespace
}  // namespace marlune
