// One status report: what the loop posts to the status server for the song that plays. The
// record is the report's one definition: the loop fills it, send_status posts it and the JSON
// writer gives it its body (write_status_report).
#pragma once

#include <cstdint>
#include <string>

#include "storage/video_id.hpp"

namespace marlune {

struct StatusReport {
  std::string music;             // the catalogue entry's listmusicname
  std::int64_t time = 0;         // whole Unix seconds, read after the code was obtained
  VideoId videoid;               // the entry's listvideoid, as the catalogue keeps it
  std::string verificationcode;  // the code just obtained for this one report
  std::string resetstatus;       // "true" until a report has been posted in this run
};

}  // namespace marlune
