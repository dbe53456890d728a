#include "support/phone_bodies.hpp"

#include "net/wire.hpp"
#include "status/json_writer.hpp"

namespace marlune::test {

std::string key_body(const std::string& key) { return *write_json_object({{wire::kKey, key}}); }

std::string report_body(const std::string& code, const std::string& music,
                        const std::string& resetstatus) {
  return *write_status_report({.music = music,
                               .time = 1700000000,
                               .videoid = std::string("v1"),
                               .verificationcode = code,
                               .resetstatus = resetstatus});
}

}  // namespace marlune::test
