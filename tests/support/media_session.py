"""Media-session dumps as `dumpsys media_session` prints them, for the scripts (the demonstration,
the soak, the fault figures, the service benchmark): the twin of tests/support/media_session_dump.cpp,
whose test fails when the two differ on the same sessions.

Run as a script it prints the dump that its one argument, a JSON object, describes:
{"sessions": [{"playing": true, "description": "T, A, B" or null, "package": ..., "service": ...,
"owner_pid": ..., "owner_uid": ...}], "android_version": 14, "line_end": "\\n"}; a session's
fields other than "playing" may be left out.
"""

import json
import sys


class Session:
    """One app's session, in the order of the session stack; a description of None prints
    "metadata: null"."""

    def __init__(self, playing=True, description=None, package="org.example.player",
                 service="MusicService", owner_pid=24840, owner_uid=10374):
        self.playing = playing
        self.description = description
        self.package = package
        self.service = service
        self.owner_pid = owner_pid
        self.owner_uid = owner_uid

    def component(self):
        return "%s/%s" % (self.package, self.service)


def metadata_description(title, artist, album):
    """Title, artist and album joined by ", " as apps fill them, a missing one printed "null"."""
    return ", ".join("null" if part is None else part for part in (title, artist, album))


def _state(session, android_version):
    if android_version < 13:
        return "3" if session.playing else "2"
    return "PLAYING(3)" if session.playing else "PAUSED(2)"


def _volume(android_version):
    if android_version < 13:
        return "volumeType=1, controlType=2, max=0, current=0"
    return "volumeType=LOCAL, controlType=ABSOLUTE, max=0, current=0, volumeControlId=null"


def _session_lines(session, android_version):
    metadata = "null" if session.description is None else "size=8, description=" + session.description
    return [
        "    %s %s (userId=0)" % (session.service, session.component()),
        "      ownerPid=%d, ownerUid=%d, userId=0" % (session.owner_pid, session.owner_uid),
        "      package=" + session.package,
        "      launchIntent=null",
        "      mediaButtonReceiver=MBR {pi=PendingIntent{c57245d: PendingIntentRecord{a7c2f38 "
        + session.package + " broadcastIntent}}, type=1}",
        "      active=true",
        "      flags=3",
        "      rating type=0",
        "      controllers: 4",
        "      state=PlaybackState {state=" + _state(session, android_version)
        + ", position=81234, buffered position=0, speed=1.0, updated=19086885, "
        "actions=3025844, custom actions=[], active item id=0, error=null}",
        "      audioAttrs=AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MUSIC flags=0x800 "
        "tags= bundle=null",
        "      " + _volume(android_version),
        "      metadata: " + metadata,
        "      queueTitle=null, size=0",
    ]


def _header_lines(sessions):
    button = sessions[0].component() + " (userId=0)" if sessions else "null"
    return [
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
        "  Media button session is " + button,
        "  Sessions Stack - have %d sessions:" % len(sessions),
    ]


def _audio_playback_lines(sessions):
    lines = ["  Audio playback (lastly played comes first):"]
    if sessions:
        player = next((s for s in sessions if s.playing), sessions[0])
        lines.append("    uid=%d pid=%d type:android.media.AudioTrack u/pid:%d/%d state:%s "
                     "attr:AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MUSIC "
                     "flags=0x800 tags= bundle=null"
                     % (player.owner_uid, player.owner_pid, player.owner_uid, player.owner_pid,
                        "started" if player.playing else "paused"))
    return lines + ["  Media session config:", "    session_creation_frequency_threshold=50"]


def dump(sessions, android_version=14, line_end="\n"):
    """The whole dump of `sessions`: the header, the session stack, then the audio playback
    section, whose one line is the first playing session's, or the first session's while none
    plays."""
    lines = _header_lines(sessions)
    for session in sessions:
        lines += _session_lines(session, android_version)
    lines += _audio_playback_lines(sessions)
    return "".join(line + line_end for line in lines)


def one_session_dump(description):
    """The dump of a phone with one session: playing `description`, or paused with nothing
    loaded when it is None."""
    return dump([Session(playing=description is not None, description=description)])


def _main():
    request = json.loads(sys.argv[1])
    sessions = [Session(**fields) for fields in request["sessions"]]
    sys.stdout.buffer.write(dump(sessions, request.get("android_version", 14),
                                 request.get("line_end", "\n")).encode("utf-8"))


if __name__ == "__main__":
    _main()
