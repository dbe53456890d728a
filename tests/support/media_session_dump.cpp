#include "support/media_session_dump.hpp"

#include <algorithm>

namespace marlune::test {

namespace {

std::string state_text(Playback playback, int android_version) {
  const bool playing = playback == Playback::kPlaying;
  if (android_version < 13) return playing ? "3" : "2";
  return playing ? "PLAYING(3)" : "PAUSED(2)";
}

std::string volume_line(int android_version) {
  if (android_version < 13) return "volumeType=1, controlType=2, max=0, current=0";
  return "volumeType=LOCAL, controlType=ABSOLUTE, max=0, current=0, volumeControlId=null";
}

std::string component(const MediaSession& session) {
  return session.package + "/" + session.service;
}

std::vector<std::string> session_lines(const MediaSession& session, const DumpLayout& layout) {
  return {
      "    " + session.service + " " + component(session) + " (userId=0)",
      "      ownerPid=" + std::to_string(session.owner_pid) +
          ", ownerUid=" + std::to_string(session.owner_uid) + ", userId=0",
      "      package=" + session.package,
      "      launchIntent=null",
      "      mediaButtonReceiver=MBR {pi=PendingIntent{c57245d: PendingIntentRecord{a7c2f38 " +
          session.package + " broadcastIntent}}, type=1}",
      "      active=true",
      "      flags=3",
      "      rating type=0",
      "      controllers: 4",
      "      state=PlaybackState {state=" + state_text(session.playback, layout.android_version) +
          ", position=81234, buffered position=0, speed=1.0, updated=19086885, "
          "actions=3025844, custom actions=[], active item id=0, error=null}",
      std::string("      audioAttrs=AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MUSIC ") +
          "flags=0x800 tags= bundle=null",
      "      " + volume_line(layout.android_version),
      "      metadata: " +
          (session.description ? "size=8, description=" + *session.description : "null"),
      "      queueTitle=null, size=0",
  };
}

std::vector<std::string> header_lines(const std::vector<MediaSession>& sessions) {
  return {
      "MEDIA SESSION SERVICE (dumpsys media_session)",
      "",
      "6 sessions listeners.",
      "Global priority session is null",
      "User Records:",
      "Record for full_user=0",
      "  Volume key long-press listener: null",
      "  Volume key long-press listener package: ",
      "  Media key listener: null",
      "  Media key listener package: ",
      "  OnMediaKeyEventDispatchedListener: added 0 listener(s)",
      "  OnMediaKeyEventSessionChangedListener: added 1 listener(s)",
      "    from com.android.bluetooth",
      "  Last MediaButtonReceiver: null",
      "  Media button session is " +
          (sessions.empty() ? std::string("null") : component(sessions.front()) + " (userId=0)"),
      "  Sessions Stack - have " + std::to_string(sessions.size()) + " sessions:",
  };
}

std::vector<std::string> audio_playback_lines(const std::vector<MediaSession>& sessions) {
  std::vector<std::string> lines = {"  Audio playback (lastly played comes first):"};
  const auto playing = std::find_if(sessions.begin(), sessions.end(), [](const MediaSession& s) {
    return s.playback == Playback::kPlaying;
  });
  if (!sessions.empty()) {
    const MediaSession& player = playing != sessions.end() ? *playing : sessions.front();
    const std::string uid = std::to_string(player.owner_uid);
    const std::string pid = std::to_string(player.owner_pid);
    lines.push_back("    uid=" + uid + " pid=" + pid + " type:android.media.AudioTrack u/pid:" +
                    uid + "/" + pid + " state:" +
                    (playing != sessions.end() ? "started" : "paused") +
                    " attr:AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MUSIC "
                    "flags=0x800 tags= bundle=null");
  }
  lines.emplace_back("  Media session config:");
  lines.emplace_back("    session_creation_frequency_threshold=50");
  return lines;
}

void append_lines(std::string& dump, const std::vector<std::string>& lines,
                  const std::string& line_end) {
  for (const std::string& line : lines) dump += line + line_end;
}

}  // namespace

std::string make_media_session_dump(const std::vector<MediaSession>& sessions,
                                    const DumpLayout& layout) {
  std::string dump;
  append_lines(dump, header_lines(sessions), layout.line_end);
  for (const MediaSession& session : sessions) {
    append_lines(dump, session_lines(session, layout), layout.line_end);
  }
  append_lines(dump, audio_playback_lines(sessions), layout.line_end);
  return dump;
}

std::string metadata_description(const std::optional<std::string>& title,
                                 const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album) {
  return title.value_or("null") + ", " + artist.value_or("null") + ", " + album.value_or("null");
}

}  // namespace marlune::test
