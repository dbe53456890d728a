// The server's page: what each user plays or last played, the most played songs as bars and
// the recent plays, read from the JSON under /api/ and refreshed in place every few seconds
// while the tab is visible. Every text from the server enters the page as text, never as markup.
"use strict";

const REFRESH_MS = 5000;
const CHART_SONGS = 10;
const HISTORY_ROWS = 20;

let timer = 0;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function plural(count, unit) {
  return count + " " + unit + (count === 1 ? "" : "s");
}

// "2 minutes ago" for a number of seconds.
function ago(seconds) {
  if (seconds < 60) return "less than a minute ago";
  if (seconds < 3600) return plural(Math.floor(seconds / 60), "minute") + " ago";
  if (seconds < 2 * 86400) return plural(Math.floor(seconds / 3600), "hour") + " ago";
  return plural(Math.floor(seconds / 86400), "day") + " ago";
}

function clock(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleString();
}

// Fills the list `id` with `items` made by `make`, and shows its "empty" line when there are none.
function fill(id, items, make) {
  document.getElementById(id).replaceChildren(...items.map(make));
  document.getElementById(id + "-empty").hidden = items.length > 0;
}

function userItem(user) {
  const item = element("li");
  item.dataset.user = user.user;
  const state = !user.last ? element("span", "state idle", "nothing played yet")
    : user.playing ? element("span", "state live", "playing now")
    : element("span", "state idle", "last played " + ago(user.last.seconds_ago));
  item.append(element("span", "user", user.user), state);
  if (user.last) {
    const song = element("div", "song", user.last.music);
    song.title = user.last.music;
    item.append(song);
  }
  return item;
}

// One bar per song, scaled to the most played; the bar keeps a visible width however few.
function chartItems(songs) {
  const most = songs.length > 0 ? Math.max(...songs.map((song) => song.plays)) : 1;
  return songs.map((song) => {
    const item = element("li");
    item.title = song.music;
    const bar = element("span", "bar");
    bar.dataset.plays = String(song.plays);
    bar.style.width = (85 * song.plays) / most + "%";
    const track = element("div", "track");
    track.append(bar, element("span", "plays", String(song.plays)));
    item.append(element("div", "song", song.music), track);
    return item;
  });
}

function historyItem(play) {
  const item = element("li");
  item.append(element("div", "song", play.music));
  const meta = element("div", "meta", play.user + " \u00B7 " + ago(play.seconds_ago));
  meta.title = clock(play.server_time);
  item.append(meta);
  return item;
}

async function getJson(path) {
  const answer = await fetch(path, { cache: "no-store", headers: { Accept: "application/json" } });
  if (!answer.ok) throw new Error(path + " answered " + answer.status);
  return answer.json();
}

async function refresh() {
  const message = document.getElementById("message");
  try {
    const [now, top, history] = await Promise.all([
      getJson("/api/now"),
      getJson("/api/top?limit=" + CHART_SONGS),
      getJson("/api/history?limit=" + HISTORY_ROWS),
    ]);
    fill("users", now.users, userItem);
    document.getElementById("chart").replaceChildren(...chartItems(top.songs));
    document.getElementById("top-empty").hidden = top.songs.length > 0;
    fill("history", history.plays, historyItem);
    document.getElementById("updated").textContent =
      "Updated " + new Date(now.server_time * 1000).toLocaleTimeString();
    message.hidden = true;
  } catch (error) {
    message.textContent = "Cannot read the server (" + error.message + "); trying again.";
    message.hidden = false;
  }
}

// One refresh, then the next after REFRESH_MS unless the tab is hidden by then.
async function tick() {
  timer = 0;
  await refresh();
  if (!document.hidden && timer === 0) timer = setTimeout(tick, REFRESH_MS);
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    clearTimeout(timer);
    timer = 0;
  } else if (timer === 0) {
    tick();
  }
});
tick();
